// platform/http against in-process loopback servers.
#include "platform/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback_servers.hpp"
#include "platform/log.hpp"

namespace fileherd::platform::http {
namespace {

using fileherd::platform::runtime::JoinHandle;
using fileherd::platform::runtime::spawn;
using fileherd::platform::runtime::StopSource;
using fileherd::platform::runtime::StopToken;
using fileherd::testing::HttpServer;
using fileherd::testing::RawServer;
using fileherd::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Every other field keeps its default, so a test that uses this changes one limit only. The tests
// pass a few hundred milliseconds, against server handlers that would stay silent for 30 s.
Options idle(std::chrono::nanoseconds limit) {
  Options options;
  options.idle_limit = limit;
  return options;
}

// `ca_bundle` is the path of a PEM file, not its contents; the HTTPS tests pass what
// HttpsTest::file() returns.
Options trusting(std::string ca_bundle) {
  Options options;
  options.ca_bundle = std::move(ca_bundle);
  return options;
}

// A port on which nothing listens: bound, then closed.
int closed_port() {
  // Declared outside the inner block because the port has to outlive the server that held it.
  int port = 0;
  {
    RawServer server([](int, StopToken) {});
    port = std::stoi(server.base().substr(server.base().rfind(':') + 1));
  }
  // By now the inner block has ended and the server is destroyed, so a connection to this port is
  // refused instead of being accepted and left without an answer.
  return port;
}

// Counts the client connections a server sees, by their source ports.
class ConnectionCounter {
 public:
  // Called from the servers' request handlers, which may run on several threads at once, hence the
  // lock. Requests that arrive over one connection carry the same source port, and the set keeps
  // it once: five requests on one connection count as 1.
  void saw(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    ports_.insert(req.remote_port);
  }
  // The count only grows: a connection that has since closed stays in it. A test that looks at
  // several phases therefore compares it with an earlier count, or expects the running total.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return ports_.size();
  }

 private:
  std::mutex mutex_;
  std::set<int> ports_;  // guarded by mutex_
};

// The session is held by shared pointer, so options made from the same one, even on different
// threads, lead to the same pool of connections. Options without a session leave the pointer null.
Options with_session(std::shared_ptr<Session> session) {
  Options options;
  options.session = std::move(session);
  return options;
}

TEST(HttpGetBody, ReturnsStatusAndWholeBodyWithoutHeadersOfItsOwn) {
  HttpServer server;
  // Starts as a value the handler can't produce: the empty string expected below then shows both
  // that the handler ran and that the request had no Accept-Encoding header, for which httplib
  // returns "".
  std::string accept_encoding = "unset";
  server->Get("/v/doc.json", [&](const httplib::Request& req, httplib::Response& res) {
    accept_encoding = req.get_header_value("Accept-Encoding");
    res.set_content(std::string(100000, 'x') + "end", "application/json");
  });
  server->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  server.start();

  auto ok = get_body(server.base() + "/v/doc.json");
  // ASSERT leaves the test on failure, so the lines below never look into a result that holds an
  // error. The checks that follow each call in these tests rely on this.
  ASSERT_TRUE(ok.ok()) << ok.error().error.message();
  EXPECT_EQ(ok->status, 200);
  // 100000 times 'x' plus the three letters of "end". The check of the last bytes below would
  // catch a body of the right size whose end is wrong.
  EXPECT_EQ(ok->body.size(), 100003u);
  EXPECT_THAT(ok->body, ::testing::EndsWith("xend"));
  EXPECT_EQ(accept_encoding, "");

  // An error status is no error of the call: the result is ok and carries the 404 together with
  // the server's body. Judging the status is left to the caller.
  auto missing = get_body(server.base() + "/missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "not here");
}

TEST(HttpGetBody, ConnectionRefusedIsARequestErrorWithCurlsDescription) {
  auto result = get_body("http://127.0.0.1:" + std::to_string(closed_port()) + "/x");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Request);
  // No byte of a response was received, which is what `after_head` tells apart. The message starts
  // with curl's general text for the failure, and the address in question comes after it.
  EXPECT_FALSE(result.error().after_head);
  EXPECT_THAT(result.error().error.message(), StartsWith("Couldn't connect to server: "));
  EXPECT_THAT(result.error().error.message(), HasSubstr("127.0.0.1"));
}

TEST(HttpGetBody, TextThatIsNoUrlFailsAsARequest) {
  for (std::string_view text : {"", "no url at all", "/relative/path"}) {
    auto result = get_body(text);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().kind, ErrorKind::Request) << text;
    EXPECT_FALSE(result.error().error.message().empty()) << text;
  }
}

// curl guesses a scheme for text without one ("localhost:PORT" would go out as plain http);
// only http and https addresses may reach the network, so these fail before any connection.
TEST(HttpGetBody, OnlyHttpAndHttpsAddressesAreRequested) {
  // This server would answer properly if it were reached, so the refusals below can't come from a
  // failed connection, and the count of connections shows whether anything went out.
  RawServer server([](int fd, StopToken) {
    fileherd::testing::read_request_head(fd);
    fileherd::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  const std::string port = server.base().substr(server.base().rfind(':') + 1);
  struct Case {
    std::string url;
    std::string cause;
  };
  const Case refused[] = {
      {"localhost:" + port + "/x",
       "Unsupported URL scheme \"localhost\" (only http and https are requested): \"localhost:" +
           port + "/x\""},
      {"LocalHost:" + port,
       "Unsupported URL scheme \"localhost\" (only http and https are "
       "requested): \"LocalHost:" +
           port + "\""},
      {"ftp://127.0.0.1:" + port + "/x",
       "Unsupported URL scheme \"ftp\" (only http and https "
       "are requested): \"ftp://127.0.0.1:" +
           port + "/x\""},
      {"127.0.0.1:" + port + "/x",
       "Not an absolute URL (nothing requested): \"127.0.0.1:" + port + "/x\""},
  };
  // Has to exist before the first call, since it is to hold what the calls log, and at Debug level
  // so that the line of a request is among it.
  platform::log::Capture capture(platform::log::Level::Debug);
  for (const Case& c : refused) {
    auto result = get_body(c.url);
    ASSERT_FALSE(result.ok()) << c.url;
    EXPECT_EQ(result.error().kind, ErrorKind::Request) << c.url;
    EXPECT_FALSE(result.error().after_head) << c.url;
    EXPECT_EQ(result.error().error.long_form(), c.cause) << c.url;
  }
  EXPECT_EQ(server.connections(), 0);
  // Refused addresses leave no "GET" line either; the log names only what is really requested.
  EXPECT_TRUE(capture.messages("fileherd::http").empty());

  // The scheme's case does not matter; the request is logged with its serialized address.
  auto ok = get_body("HTTP://127.0.0.1:" + port + "/x");
  ASSERT_TRUE(ok.ok()) << ok.error().error.message();
  EXPECT_EQ(ok->body, "ok");
  EXPECT_EQ(server.connections(), 1);
  // Exactly one line for all calls so far, with the scheme in lower case although it was given as
  // "HTTP".
  EXPECT_EQ(capture.messages("fileherd::http"),
            std::vector<std::string>{"GET http://127.0.0.1:" + port + "/x"});
}

TEST(HttpGetBody, ServerClosingMidBodyIsABodyError) {
  // Ten of the hundred declared bytes are sent, then the handler returns and the connection ends.
  // The head was complete by then, so the failure counts as one of the body and not of the
  // request.
  RawServer server([](int fd, StopToken) {
    fileherd::testing::read_request_head(fd);
    fileherd::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  });
  auto result = get_body(server.base() + "/file");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Body);
  EXPECT_TRUE(result.error().after_head);
  EXPECT_THAT(result.error().error.message(), StartsWith("Transferred a partial file"));
}

// The head never arrives, so running into the idle limit is reported as ErrorKind::Request here;
// the next test has the same silence after the head and gets ErrorKind::Timeout.
TEST(HttpGetBody, ServerThatNeverAnswersFailsAfterTheIdleLimit) {
  RawServer server([](int fd, StopToken stop) {
    fileherd::testing::read_request_head(fd);
    // Far longer than the client's limit, so the client gives up first. The stop token cuts the
    // sleep short when the server is shut down; otherwise the test would have to wait out the 30
    // s.
    fileherd::testing::sleep_unless_stopped(30s, stop);
  });
  auto result = get_body(server.base() + "/x", idle(300ms));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Request);
  EXPECT_EQ(result.error().error.message(), "Timeout was reached: no data received for 300ms");
}

TEST(HttpGetBody, SilenceInTheBodyIsATimeoutAfterTheHead) {
  RawServer server([](int fd, StopToken stop) {
    fileherd::testing::read_request_head(fd);
    // Half of the declared 20 bytes: the body has begun, and then nothing more comes.
    fileherd::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789");
    fileherd::testing::sleep_unless_stopped(30s, stop);
  });
  auto result = get_body(server.base() + "/x", idle(300ms));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Timeout);
  EXPECT_TRUE(result.error().after_head);
}

TEST(HttpGetBody, SlowButSteadyBodyNeverTimesOut) {
  // Each gap is shorter than the idle limit, the whole transfer much longer.
  RawServer server([](int fd, StopToken stop) {
    fileherd::testing::read_request_head(fd);
    fileherd::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
    // Six pauses of 250 ms make about 1.5 s, nearly twice the limit of 800 ms. A limit counted
    // from the start of the transfer, and not from the last data received, would fail this test.
    for (char c : std::string("abcdef")) {
      fileherd::testing::sleep_unless_stopped(250ms, stop);
      fileherd::testing::send_all(fd, std::string(1, c));
    }
  });
  auto result = get_body(server.base() + "/x", idle(800ms));
  ASSERT_TRUE(result.ok()) << result.error().error.message();
  EXPECT_EQ(result->body, "abcdef");
}

// Sends `piece` every `gap` until the client hangs up or the server stops.
void trickle(int fd, StopToken stop, std::string_view piece, std::chrono::milliseconds gap) {
  while (!stop.stop_requested()) {
    // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return;
    // without it SIGPIPE would end the whole test process. That error is the normal way out, since
    // the client is expected to hang up first.
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
    fileherd::testing::sleep_unless_stopped(gap, stop);
  }
}

// `rate` is in bytes per second, averaged over `window`. The idle limit keeps its default, so a
// test with these options that ends early was ended by the crawl check.
Options crawl(std::chrono::nanoseconds window, std::uint64_t rate) {
  Options options;
  options.crawl_window = window;
  options.crawl_rate = rate;
  return options;
}

TEST(HttpGetBody, TransferCrawlingBelowTheRateOverAWindowIsATimeout) {
  // One byte every 50 ms never leaves the idle limit (120 s) a chance, but averages 20 bytes/s.
  RawServer server([](int fd, StopToken stop) {
    fileherd::testing::read_request_head(fd);
    // The declared length is far out of reach: at 20 bytes/s it would take 5000 s. The transfer
    // can't finish before it is judged.
    fileherd::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    trickle(fd, stop, "x", 50ms);
  });
  auto started = std::chrono::steady_clock::now();
  // A window of 500 ms at 100 bytes/s asks for 50 bytes; the server delivers about 10.
  auto result = get_body(server.base() + "/x", crawl(500ms, 100));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Timeout);
  EXPECT_TRUE(result.error().after_head);
  EXPECT_EQ(result.error().error.message(),
            "Timeout was reached: less than 100 bytes/s on average over 500ms");
  // The lower bound shows that a transfer isn't judged before a whole window has passed. The upper
  // bound is generous for slow machines, yet far below the idle limit.
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 5s);
}

TEST(HttpGetBody, HeadTrickledLineByLineCrawlsToo) {
  RawServer server([](int fd, StopToken stop) {
    fileherd::testing::read_request_head(fd);
    fileherd::testing::send_all(fd, "HTTP/1.1 200 OK\r\n");
    // The blank line that ends a head never comes. A line has 13 bytes, so 20 of them a second
    // make about 260 bytes/s, below the 1000 asked for, while no pause is long enough for the idle
    // limit.
    trickle(fd, stop, "X-Filler: y\r\n", 50ms);
  });
  auto result = get_body(server.base() + "/x", crawl(500ms, 1000));
  ASSERT_FALSE(result.ok());
  // The head was still incomplete, so this is a failed request and not a Timeout, just as with a
  // server that is silent from the start.
  EXPECT_EQ(result.error().kind, ErrorKind::Request);
  EXPECT_THAT(result.error().error.message(), HasSubstr("less than 1000 bytes/s"));
}

TEST(HttpGetBody, TransferAboveTheRateOutlastsManyWindows) {
  RawServer server([](int fd, StopToken stop) {
    fileherd::testing::read_request_head(fd);
    fileherd::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n");
    // 20 pieces of 2000 bytes make up the declared 40000 exactly. A window of 250 ms needs 250
    // bytes and gets about 10000, a wide margin for a machine that stalls now and then.
    for (int i = 0; i < 20 && !stop.stop_requested(); ++i) {
      fileherd::testing::send_all(fd, std::string(2000, 'a'));
      fileherd::testing::sleep_unless_stopped(50ms, stop);
    }
  });
  // About 40000 bytes/s for a second: four windows, each well above 1000 bytes/s.
  auto result = get_body(server.base() + "/x", crawl(250ms, 1000));
  ASSERT_TRUE(result.ok()) << result.error().error.message();
  EXPECT_EQ(result->body.size(), 40000u);
}

TEST(HttpGetBody, EndlessBodyStopsAtTheDocumentLimit) {
  RawServer server([](int fd, StopToken stop) {
    fileherd::testing::read_request_head(fd);
    // Without a Content-Length and with "Connection: close", the body lasts until the connection
    // ends. No declared size can give it away in advance, so the limit has to be applied to the
    // bytes as they come in.
    fileherd::testing::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{}");
    // A gap of 0 ms sends as fast as the client reads, so the limit is reached quickly; the loop
    // ends when the client hangs up.
    trickle(fd, stop, std::string(4096, ' '), 0ms);
  });
  Options options;
  options.document_limit = 1 << 20;
  auto result = get_body(server.base() + "/x", options);
  ASSERT_FALSE(result.ok());
  // Too large a document is reported as ErrorKind::Sink, the kind also used when a caller's own
  // handler refuses data: the transfer itself had no fault.
  EXPECT_EQ(result.error().kind, ErrorKind::Sink);
  EXPECT_EQ(result.error().error.message(), "document too large: more than 1048576 bytes");
}

TEST(HttpGetBody, DeclaredLengthBeyondTheDocumentLimitIsRefusedBeforeTheBody) {
  HttpServer server;
  server->Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'x'), "text/plain");
  });
  server.start();
  Options options;
  // One byte less than the 5000 the server declares. Together with the second call below, this
  // pins the limit as inclusive: 5000 bytes pass a limit of 5000 and fail one of 4999.
  options.document_limit = 4999;
  auto result = get_body(server.base() + "/x", options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Sink);
  EXPECT_EQ(result.error().error.message(), "document too large: more than 4999 bytes");
  options.document_limit = 5000;
  auto whole = get_body(server.base() + "/x", options);
  ASSERT_TRUE(whole.ok()) << whole.error().error.message();
  EXPECT_EQ(whole->body.size(), 5000u);
}

// The handlers run inside curl's callbacks, and curl is C code that an exception must not unwind
// through. What a handler throws has to be caught before that and come back as an ErrorKind::Sink
// error with the text of what().
TEST(HttpGetStream, ExceptionOfTheCallerNeverCrossesCurl) {
  HttpServer server;
  server->Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("body", "text/plain");
  });
  server.start();
  // The handler only throws, so its return type has to be written out; it would otherwise be
  // deduced as void and not fit `on_chunk`.
  StreamHandler in_chunk{
      .on_head = [](const Head&) { return Next::Continue; },
      .on_chunk = [](std::span<const char>) -> Status<Error> { throw std::bad_alloc(); },
  };
  auto chunk = get_stream(server.base() + "/x", in_chunk);
  ASSERT_FALSE(chunk.ok());
  EXPECT_EQ(chunk.error().kind, ErrorKind::Sink);
  EXPECT_EQ(chunk.error().error.message(), "std::bad_alloc");

  // The exception in `on_head` ends the call before any chunk could be delivered, so `on_chunk`
  // can stay null.
  StreamHandler in_head{
      .on_head = [](const Head&) -> Next { throw std::runtime_error("head refused loudly"); },
      .on_chunk = nullptr,
  };
  auto head = get_stream(server.base() + "/x", in_head);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().kind, ErrorKind::Sink);
  EXPECT_EQ(head.error().error.message(), "head refused loudly");
}

TEST(HttpGetBody, StopRequestEndsAnInFlightTransferPromptly) {
  RawServer server([](int fd, StopToken stop) {
    fileherd::testing::read_request_head(fd);
    fileherd::testing::sleep_unless_stopped(60s, stop);
  });
  // Declared before the thread that refers to it, so it is destroyed after that thread's handle.
  StopSource source;
  JoinHandle stopper = spawn([&](StopToken) {
    // Gives the request time to get under way, so that the stop meets a transfer in flight and not
    // a call that has yet to begin.
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = get_body(server.base() + "/x", Options{}, source.get_token());
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.ok());
  // A stop has a kind of its own, even though the head never came and other failures at that point
  // count as ErrorKind::Request. Callers can tell a wanted end from a fault.
  EXPECT_EQ(result.error().kind, ErrorKind::Stopped);
  // The idle limit is 120 s; only the stop request can have ended it this early.
  EXPECT_LT(elapsed, 5s);
}

TEST(HttpGetStream, HeadComesBeforeAnyBodyByteAndCanRefuseTheBody) {
  HttpServer server;
  server->Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'b'), "application/octet-stream");
  });
  server->Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 410;
    res.set_content(std::string(1 << 20, 'g'), "text/plain");
  });
  server.start();

  std::vector<std::string> events;
  std::size_t received = 0;
  StreamHandler taking{
      .on_head =
          [&](const Head& head) {
            // The declared length goes into the record, so the one comparison below covers the
            // order of the calls, the status and the length.
            events.push_back("head " + std::to_string(head.status) + " " +
                             (head.content_length ? std::to_string(*head.content_length) : "none"));
            return Next::Continue;
          },
      .on_chunk = [&](std::span<const char> chunk) -> Status<Error> {
        // How many chunks a body is split into isn't fixed, so a run of them is recorded once.
        // Reading back() needs an entry to be there, which holds because the head is recorded
        // first.
        if (events.back() != "chunk") events.push_back("chunk");
        received += chunk.size();
        return Ok{};
      },
  };
  auto head = get_stream(server.base() + "/big", taking);
  ASSERT_TRUE(head.ok()) << head.error().error.message();
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 1048576", "chunk"}));
  EXPECT_EQ(received, 1u << 20);

  bool chunk_seen = false;
  StreamHandler refusing{
      .on_head =
          [](const Head& h) {
            // Here the caller decides by status: 410 lies outside 200 to 299 and gives Next::Stop.
            return h.status >= 200 && h.status <= 299 ? Next::Continue : Next::Stop;
          },
      .on_chunk = [&](std::span<const char>) -> Status<Error> {
        chunk_seen = true;
        return Ok{};
      },
  };
  auto refused = get_stream(server.base() + "/gone", refusing);
  // Stopping at the head is the caller's choice and no failure: the call is ok and returns the
  // head, while the body of 1 MiB is never handed over.
  ASSERT_TRUE(refused.ok()) << refused.error().error.message();
  EXPECT_EQ(refused->status, 410);
  EXPECT_FALSE(chunk_seen);
}

TEST(HttpGetStream, ChunkedResponseHasNoDeclaredLengthAndEmptyBodyHasZero) {
  HttpServer server;
  server->Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    // A response from a chunked provider is sent without a Content-Length; done() marks its end
    // after the three bytes.
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      sink.write("abc", 3);
      sink.done();
      return true;
    });
  });
  server->Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "text/plain");
  });
  server.start();

  std::optional<Head> seen;
  StreamHandler handler{.on_head =
                            [&](const Head& h) {
                              seen = h;
                              return Next::Continue;
                            },
                        .on_chunk = [](std::span<const char>) -> Status<Error> { return Ok{}; }};
  ASSERT_TRUE(get_stream(server.base() + "/chunked", handler).ok());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->status, 200);
  // No declared length is nullopt and not 0. The empty response below does declare 0, and a caller
  // can tell the two apart.
  EXPECT_EQ(seen->content_length, std::nullopt);

  // Cleared so that the check below can only be met by the head of the second call, not by what
  // the first one left behind.
  seen.reset();
  ASSERT_TRUE(get_stream(server.base() + "/empty", handler).ok());
  ASSERT_TRUE(seen) << "a body-less response still has a head";
  EXPECT_EQ(seen->content_length, std::optional<std::uint64_t>(0));
}

TEST(HttpGetStream, SinkErrorEndsTheTransferWithTheCallersError) {
  HttpServer server;
  server->Get("/f", [](const httplib::Request&, httplib::Response& res) {
    // Large enough that more data would follow the first chunk. The count of 1 at the end then
    // shows that nothing was delivered after the handler returned its error.
    res.set_content(std::string(1 << 20, 'f'), "application/octet-stream");
  });
  server.start();
  int chunks = 0;
  StreamHandler handler{.on_head = [](const Head&) { return Next::Continue; },
                        .on_chunk = [&](std::span<const char>) -> Status<Error> {
                          ++chunks;
                          return Error("disk full");
                        }};
  auto result = get_stream(server.base() + "/f", handler);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Sink);
  // The handler's own error comes back unchanged, with no text of curl's around it, although it is
  // curl that ends the transfer.
  EXPECT_EQ(result.error().error.message(), "disk full");
  EXPECT_EQ(chunks, 1);
}

TEST(HttpGetStream, HeadThenSilenceStillShowsTheHeadBeforeTheTimeout) {
  RawServer server([](int fd, StopToken stop) {
    fileherd::testing::read_request_head(fd);
    fileherd::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    fileherd::testing::sleep_unless_stopped(30s, stop);
  });
  // Set only from within `on_head`. That it has a value after a failed call shows that the head is
  // passed on once it is complete, without waiting for the first byte of the body.
  std::optional<Head> seen;
  StreamHandler handler{.on_head =
                            [&](const Head& h) {
                              seen = h;
                              return Next::Continue;
                            },
                        .on_chunk = [](std::span<const char>) -> Status<Error> { return Ok{}; }};
  auto result = get_stream(server.base() + "/x", handler, idle(300ms));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Timeout);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->content_length, std::optional<std::uint64_t>(5));
}

TEST(HttpRedirect, FollowedToAnotherPathWithTheFinalResponsesLength) {
  HttpServer server;
  server->Get("/old", [](const httplib::Request&, httplib::Response& res) {
    // The redirect has a body of 22 bytes and the final response one of 10. The lengths differ on
    // purpose for the checks below: a length or a body taken from the wrong response would show.
    res.set_redirect("/new");
    res.set_content("a longer redirect body", "text/plain");
  });
  server->Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved here", "text/plain");
  });
  server.start();

  std::optional<Head> seen;
  std::string body;
  StreamHandler handler{.on_head =
                            [&](const Head& h) {
                              seen = h;
                              return Next::Continue;
                            },
                        .on_chunk = [&](std::span<const char> c) -> Status<Error> {
                          body.append(c.data(), c.size());
                          return Ok{};
                        }};
  auto result = get_stream(server.base() + "/old", handler);
  ASSERT_TRUE(result.ok()) << result.error().error.message();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->content_length, std::optional<std::uint64_t>(10));
  EXPECT_EQ(body, "moved here");
}

TEST(HttpRedirect, ToASchemeOtherThanHttpOrHttpsIsRefused) {
  HttpServer server;
  server->Get(R"(/to/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.matches[1].str());
  });
  server.start();
  for (std::string scheme : {"ftp", "file", "gopher", "dict"}) {
    // A file address names no host, so it is built apart from the others. Following it would hand
    // a local file to the caller as if the server had sent it.
    std::string location = scheme == "file" ? "file:///etc/hostname" : scheme + "://127.0.0.1:1/x";
    auto result = get_body(server.base() + "/to/" + location);
    ASSERT_FALSE(result.ok()) << scheme;
    EXPECT_EQ(result.error().kind, ErrorKind::Request) << scheme;
    // This refusal has curl's wording, unlike the "Unsupported URL scheme" for an address given by
    // the caller: the target is known only once the server has answered.
    EXPECT_THAT(result.error().error.message(), StartsWith("Unsupported protocol")) << scheme;
  }
}

TEST(HttpRedirect, LoopEndsAfterTenRedirects) {
  HttpServer server;
  int hits = 0;
  server->Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_redirect("/loop");
  });
  server.start();
  auto result = get_body(server.base() + "/loop");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Request);
  EXPECT_THAT(result.error().error.message(), StartsWith("Number of redirects hit maximum amount"));
  // The first request plus ten followed redirects. The eleventh answer redirects again, and that
  // one is no longer followed.
  EXPECT_EQ(hits, 11);
}

TEST(HttpUrl, RequestsTheSerializedFormOfTheText) {
  HttpServer server;
  std::string seen_target;
  server->Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    seen_target = req.target;
    res.set_content("ok", "text/plain");
  });
  server.start();
  auto result = get_body(server.base() + "/1.2 beta/Manifest.json");
  ASSERT_TRUE(result.ok()) << result.error().error.message();
  // The space is sent as "%20", while the dot and the slashes stay as they are. Callers can put
  // version names with spaces into an address without encoding them first.
  EXPECT_EQ(seen_target, "/1.2%20beta/Manifest.json");
}

TEST(HttpSession, CallsOneAfterAnotherReuseOneConnection) {
  HttpServer server;
  // More than the test's requests, so the server doesn't close the connection by itself and a
  // second one could only be the client's doing.
  server->set_keep_alive_max_count(100);
  ConnectionCounter connections;
  server->Get(R"(/f/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    connections.saw(req);
    res.set_content("file " + req.matches[1].str(), "application/octet-stream");
  });
  server.start();

  auto session = std::make_shared<Session>();
  for (int i = 0; i < 5; ++i) {
    auto result = get_body(server.base() + "/f/" + std::to_string(i), with_session(session));
    ASSERT_TRUE(result.ok()) << result.error().error.message();
    EXPECT_EQ(result->body, "file " + std::to_string(i));
  }
  EXPECT_EQ(connections.count(), 1u);

  // Without a session every call has a connection of its own.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get_body(server.base() + "/f/9").ok());
  // The one connection of the session plus one for each of the three calls without it.
  EXPECT_EQ(connections.count(), 4u);
}

TEST(HttpSession, ConcurrentCallsOpenAtMostOneConnectionEach) {
  HttpServer server;
  server->set_keep_alive_max_count(1000);
  ConnectionCounter connections;
  server->Get("/f", [&](const httplib::Request& req, httplib::Response& res) {
    connections.saw(req);
    res.set_content(std::string(20000, 'x'), "application/octet-stream");
  });
  server.start();

  auto session = std::make_shared<Session>();
  constexpr int kThreads = 4;
  // Successes are counted and checked on the main thread, since an ASSERT in a worker would only
  // leave that worker's lambda. The counter is atomic because all four threads raise it.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto result = get_body(server.base() + "/f", with_session(session));
        // The size is checked as well: a response cut short by calls getting in each other's way
        // would count as a failure.
        if (result.ok() && result->body.size() == 20000) ++good;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * 25);
  EXPECT_GE(connections.count(), 1u);
  // An upper bound and not an exact number: a thread may find a connection another one has just
  // given back, so fewer than four can be enough.
  EXPECT_LE(connections.count(), static_cast<std::size_t>(kThreads));
}

TEST(HttpSession, CallsSpreadOverTheOpenConnectionsSoNoneMeetsTheServersLimitEarly) {
  // The server closes a connection after its fifth request. Two calls at once open two
  // connections; eight more, one after another, fit into those two only when they alternate
  // (all on one would meet the limit after four more and open a third).
  HttpServer server;
  server->set_keep_alive_max_count(5);
  ConnectionCounter connections;
  std::mutex mutex;
  std::condition_variable arrivals;
  int together = 0;  // guarded by mutex
  server->Get("/f", [&](const httplib::Request& req, httplib::Response& res) {
    connections.saw(req);
    if (req.has_param("together")) {  // held until the other call is in too
      std::unique_lock lock(mutex);
      ++together;
      arrivals.notify_all();
      // Waiting releases the mutex, which lets the other request in to raise `together`. The bound
      // of 10 s keeps a handler from hanging for good if the second request never comes.
      arrivals.wait_for(lock, std::chrono::seconds(10), [&] { return together >= 2; });
    }
    res.set_content("x", "application/octet-stream");
  });
  server.start();

  auto session = std::make_shared<Session>();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      if (get_body(server.base() + "/f?together=1", with_session(session)).ok()) ++good;
    });
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(good.load(), 2);
  // The rest of the test depends on exactly two open connections with one request used on each, so
  // it doesn't go on without them.
  ASSERT_EQ(connections.count(), 2u);
  // Each connection has four requests left, and these eight use them up exactly: 2 + 8 = 2 * 5.
  // One call placed unevenly would already need a third connection.
  for (int i = 0; i < 8; ++i) {
    auto result = get_body(server.base() + "/f", with_session(session));
    ASSERT_TRUE(result.ok()) << result.error().error.message();
    EXPECT_EQ(result->body, "x");
  }
  EXPECT_EQ(connections.count(), 2u);
}

TEST(HttpSession, RedirectToAnotherHostIsFollowedAndBothHostsStayUsable) {
  HttpServer other;
  other->Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("from the other host", "text/plain");
  });
  other.start();
  HttpServer server;
  // "localhost" is another host name than 127.0.0.1 to the client, with connections of its own.
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/moved";
  server->Get("/old", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere);
  });
  server->Get("/here", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("still here", "text/plain");
  });
  server.start();

  auto session = std::make_shared<Session>();
  // The second round starts with connections to both hosts already made by the first, so it covers
  // their reuse after a redirect as well as the first contact.
  for (int round = 0; round < 2; ++round) {
    auto moved = get_body(server.base() + "/old", with_session(session));
    ASSERT_TRUE(moved.ok()) << moved.error().error.message();
    EXPECT_EQ(moved->status, 200);
    EXPECT_EQ(moved->body, "from the other host");
    auto here = get_body(server.base() + "/here", with_session(session));
    ASSERT_TRUE(here.ok()) << here.error().error.message();
    EXPECT_EQ(here->body, "still here");
  }
}

TEST(HttpSession, FailedCallLeavesTheSessionUsable) {
  HttpServer server;
  server->Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("fine", "text/plain");
  });
  server.start();
  auto session = std::make_shared<Session>();
  Options options = with_session(session);
  // The same options, with this shorter limit, go into all three calls: the refused one, the one
  // that stops at the head and the last one, which has to get a whole body again.
  options.idle_limit = 2s;
  auto refused = get_body("http://127.0.0.1:" + std::to_string(closed_port()) + "/x", options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Request);
  // The lent handle comes back with none of the failed call's settings.
  StreamHandler stop_at_head{.on_head = [](const Head&) { return Next::Stop; }, .on_chunk = {}};
  ASSERT_TRUE(get_stream(server.base() + "/ok", stop_at_head, options).ok());
  auto ok = get_body(server.base() + "/ok", options);
  ASSERT_TRUE(ok.ok()) << ok.error().error.message();
  EXPECT_EQ(ok->body, "fine");
}

// Makes one set of certificates for the whole suite in a temporary directory. The set-up of the
// suite only records whether that worked; each test's SetUp then checks it, and a failure there
// keeps the test body from running against files that don't exist.
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    made_ = fileherd::testing::make_test_certificates(dir_->path());
  }
  // Removes the directory when the suite ends instead of leaving it to the destruction of statics
  // at exit.
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override { ASSERT_TRUE(made_) << "openssl could not make the test certificates"; }
  // Usable only while the suite runs, since `dir_` is null before SetUpTestSuite and after
  // TearDownTestSuite.
  static std::string file(const char* name) { return (dir_->path() / name).string(); }

  static std::unique_ptr<TempDir> dir_;
  static bool made_;
};
std::unique_ptr<TempDir> HttpsTest::dir_;
bool HttpsTest::made_ = false;

TEST_F(HttpsTest, ServerCertifiedByTheTestCaIsTrustedThroughTheCaBundle) {
  // A certificate and its key make this an HTTPS server, and base() then has to give an https
  // address for the calls below.
  HttpServer server(file("server.pem"), file("server.key"));
  server->Get("/doc", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  server.start();

  auto trusted = get_body(server.base() + "/doc", trusting(file("ca.pem")));
  ASSERT_TRUE(trusted.ok()) << trusted.error().error.message();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "secure");

  // Without the bundle the default store applies, which knows nothing of the test CA.
  auto untrusted = get_body(server.base() + "/doc");
  ASSERT_FALSE(untrusted.ok());
  // The certificate is rejected during the TLS handshake, before any HTTP is exchanged, so the
  // failure is one of the request.
  EXPECT_EQ(untrusted.error().kind, ErrorKind::Request);
}

TEST_F(HttpsTest, SessionReusesTheTlsConnection) {
  HttpServer server(file("server.pem"), file("server.key"));
  server->set_keep_alive_max_count(100);
  ConnectionCounter connections;
  server->Get("/doc", [&](const httplib::Request& req, httplib::Response& res) {
    connections.saw(req);
    res.set_content("secure", "text/plain");
  });
  server.start();
  Options options = trusting(file("ca.pem"));
  // Bundle and session go together in one set of options, used for every call. The single
  // connection counted at the end means that the handshake took place once for four requests.
  options.session = std::make_shared<Session>();
  for (int i = 0; i < 4; ++i) {
    auto result = get_body(server.base() + "/doc", options);
    ASSERT_TRUE(result.ok()) << result.error().error.message();
    EXPECT_EQ(result->body, "secure");
  }
  EXPECT_EQ(connections.count(), 1u);
}

TEST_F(HttpsTest, SelfSignedCertificateFailsWithCurlsDescription) {
  HttpServer server(file("self.pem"), file("self.key"));
  server->Get("/doc", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  server.start();
  auto result = get_body(server.base() + "/doc");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Request);
  EXPECT_THAT(
      result.error().error.message(),
      StartsWith("SSL peer certificate or SSH remote key was not OK: SSL certificate problem: "));
  // This part comes from the TLS library and says what is wrong with the certificate; the start of
  // the message is curl's general text, which is the same for other certificate problems.
  EXPECT_THAT(result.error().error.message(), HasSubstr("self-signed certificate"));
}

}  // namespace
}  // namespace fileherd::platform::http

namespace fileherd::platform::http {
namespace {

TEST(HttpRequest, UserAgentIsSentOnlyWhenTheCallerNamesOne) {
  HttpServer server;
  std::mutex mutex;
  std::vector<std::string> agents;  // guarded by mutex
  server->Get("/doc", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    // An absent header and an empty one would both read as "", so absence is recorded as a word of
    // its own.
    agents.push_back(req.has_header("User-Agent") ? req.get_header_value("User-Agent") : "(none)");
    res.set_content("x", "text/plain");
  });
  server.start();
  Options named;
  named.user_agent = "fileherd/9.8.7";
  ASSERT_TRUE(get_body(server.base() + "/doc", named).ok());
  // With no `on_chunk` the body is received and dropped, and the call still succeeds. This call is
  // here to show that get_stream sends the name just as get_body does.
  StreamHandler stream{.on_head = [](const Head&) { return Next::Continue; }, .on_chunk = {}};
  ASSERT_TRUE(get_stream(server.base() + "/doc", stream, named).ok());
  ASSERT_TRUE(get_body(server.base() + "/doc").ok());
  // Taken only after the last call has returned. The handler needs the same mutex, so holding it
  // during a call would block the answer.
  std::lock_guard lock(mutex);
  EXPECT_THAT(agents, ::testing::ElementsAre("fileherd/9.8.7", "fileherd/9.8.7", "(none)"));
}

TEST(HttpSession, ErrorAnswersDiscardedToTheirEndKeepTheConnection) {
  HttpServer server;
  server->set_keep_alive_max_count(100);
  ConnectionCounter connections;
  // The path is the status to answer with: "/404" gives 404. The keep-alive limit above exceeds
  // the number of requests, so connections end only by what the client does.
  server->Get(R"(/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    connections.saw(req);
    res.status = std::stoi(req.matches[1].str());
    if (res.status == 503) res.set_header("Retry-After", "20");
    res.set_content(res.status == 200 ? "the document" : "<html>try later</html>", "text/html");
  });
  server->Get("/big", [&](const httplib::Request& req, httplib::Response& res) {
    connections.saw(req);
    res.status = 503;
    // One byte more than may be read through for the sake of keeping a connection.
    res.set_content(std::string(kDiscardLimit + 1, 'x'), "text/html");
  });
  server.start();

  struct Case {
    const char* name;
    Next next;
    std::size_t connections;  // after five error answers and a success
  };
  // Six requests a case. Next::Discard reads each error answer to its end, which leaves the
  // connection ready for the next request, so one is enough. Next::Stop gives up the connection
  // with the unread body: five are lost that way and the success needs a sixth.
  for (const Case& c : {Case{"discarded", Next::Discard, 1}, Case{"stopped", Next::Stop, 6}}) {
    auto session = std::make_shared<Session>();
    // The counter runs on through both cases and the part after the loop, so each looks at the
    // difference from its own start.
    const std::size_t before = connections.count();
    long last_status = 0;
    std::string retry_after;
    StreamHandler handler{.on_head =
                              [&](const Head& head) {
                                last_status = head.status;
                                retry_after = head.retry_after;
                                return head.status == 200 ? Next::Continue : c.next;
                              },
                          .on_chunk = {}};
    for (const char* path : {"/503", "/404", "/503", "/429", "/503", "/200"}) {
      auto head = get_stream(server.base() + path, handler, with_session(session));
      ASSERT_TRUE(head.ok()) << c.name << " " << path << ": " << head.error().error.message();
      // Skips the slash: "/503" is compared as 503. Error statuses come back as results here too,
      // whether discarded or stopped.
      EXPECT_EQ(head->status, std::stol(path + 1)) << c.name << " " << path;
    }
    EXPECT_EQ(connections.count() - before, c.connections) << c.name;
    EXPECT_EQ(last_status, 200);
  }

  // An error answer longer than an error page is not read through: the call still succeeds
  // with its head, and the next call opens a connection of its own.
  auto session = std::make_shared<Session>();
  std::string retry_after;
  StreamHandler discard{.on_head =
                            [&](const Head& head) {
                              retry_after = head.retry_after;
                              return Next::Discard;
                            },
                        .on_chunk = {}};
  const std::size_t before = connections.count();
  auto big = get_stream(server.base() + "/big", discard, with_session(session));
  ASSERT_TRUE(big.ok()) << big.error().error.message();
  EXPECT_EQ(big->status, 503);
  auto next = get_stream(server.base() + "/503", discard, with_session(session));
  ASSERT_TRUE(next.ok()) << next.error().error.message();
  EXPECT_EQ(next->retry_after, "20");
  // The long answer used one connection and left it unusable, so the short one after it had to
  // open the second.
  EXPECT_EQ(connections.count() - before, 2u);
}

TEST(HttpRetryAfter, SecondsOrAnHttpDateFromNow) {
  // 2026-12-21T09:14:23Z
  const auto now = std::chrono::system_clock::from_time_t(1797844463);
  struct Case {
    std::string_view value;
    std::optional<std::chrono::seconds> expected;
  };
  // Each date is measured from the fixed `now`, so the results don't depend on the clock: 09:14:43
  // less 09:14:23 is 20 s. A date in the past gives 0 and never a negative delay, and a number too
  // large is capped at 2147483647. Text that is neither whole seconds nor a date gives nullopt,
  // which a caller can tell from "0", meaning at once.
  const Case cases[] = {
      {"120", 120s},
      {"0", 0s},
      {"99999999999999999999999", std::chrono::seconds(2147483647)},
      {"Mon, 21 Dec 2026 09:14:43 GMT", 20s},   // IMF-fixdate
      {"Monday, 21-Dec-26 09:15:23 GMT", 60s},  // RFC 850
      {"Mon Dec 21 09:14:24 2026", 1s},         // asctime
      {"Mon, 21 Dec 2026 09:00:00 GMT", 0s},    // already past
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(retry_after_delay(c.value, now), c.expected) << c.value;
}

}  // namespace
}  // namespace fileherd::platform::http
