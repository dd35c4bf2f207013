// remote_manifest::get and fetch_manifest (client/manifest_fetch) over loopback HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "loopback_servers.hpp"
#include "manifest.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "utils.hpp"

namespace fileherd {
namespace {

using fileherd::platform::runtime::JoinHandle;
using fileherd::platform::runtime::spawn;
using fileherd::platform::runtime::StopSource;
using fileherd::platform::runtime::StopToken;
using fileherd::testing::HttpServer;
using fileherd::testing::RawServer;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace log = platform::log;

// Drives remote_manifest::get and fetch_manifest against loopback servers and checks the manifest,
// the error code and message chain, the requests made and the retry lines logged. ScriptedServer
// plays a list of well-formed answers and records the requests, while RawServer scripts write to
// the socket themselves to stall, cut or never end a body. Tests of get cover retries, waits and
// stop requests; tests of fetch_manifest look at a single outcome. Servers must be up before the
// fetch, and a Capture must be alive during it to see the log.
constexpr std::string_view kDocument = R"({
  "version": "2.5.0",
  "platform": "any text",
  "files": [
    {"action": "install", "path": "/data/sound.bin.zip", "destination": "/data/sound.bin", "uncompress": true,
     "uncompressed_crc32": 901, "compressed_crc32": 902},
    {"action": "install", "path": "/tools/launch.exe", "destination": "/tools/launch.exe", "uncompress": false,
     "os": "WIN"}
  ],
  "patches": []
})";

// The missing "patches" is the only thing wrong here, so the parser's complaint has to be about
// that field.
constexpr std::string_view kWithoutPatches = R"({
  "version": "2.5.0",
  "platform": "any text",
  "files": []
})";

// The default for retry_after lets most scripts name just a status and a body.
struct Answer {
  int status;
  std::string body;
  std::string retry_after = {};  // the Retry-After header, when not empty
};

// Answers the n-th request with the n-th scripted answer (the last one repeats), recording the
// requested paths and when they arrived.
class ScriptedServer {
 public:
  // Needs at least one answer, since the index below is computed from the list's size minus one.
  explicit ScriptedServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // The path goes in first because the number of recorded paths is what picks the answer.
      paths_.push_back(req.path);
      arrivals_.push_back(std::chrono::steady_clock::now());
      agents_.push_back(req.get_header_value("User-Agent"));
      // Requests on a kept-alive connection share a source port, so the set grows only when the
      // client connects anew.
      ports_.insert(req.remote_port);
      // With two answers, the first request gives min(1, 2) - 1 = 0 and the fifth min(5, 2) - 1 =
      // 1, so the last answer goes on repeating.
      const Answer& answer = answers_[std::min(paths_.size(), answers_.size()) - 1];
      res.status = answer.status;
      if (!answer.retry_after.empty()) res.set_header("Retry-After", answer.retry_after);
      res.set_content(answer.body, "application/json");
    });
    server_.start();
  }
  std::string base() const { return server_.base(); }
  // Returns a copy made under the lock, so the caller can go through it while the server is still
  // recording.
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::vector<std::chrono::steady_clock::time_point> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  std::vector<std::string> agents() {
    std::lock_guard lock(mutex_);
    return agents_;
  }
  // The client connections seen, by their source ports.
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return ports_.size();
  }

 private:
  HttpServer server_;
  std::mutex mutex_;
  std::vector<Answer> answers_;
  std::vector<std::string> paths_;                               // guarded by mutex_
  std::vector<std::chrono::steady_clock::time_point> arrivals_;  // guarded by mutex_
  std::vector<std::string> agents_;                              // guarded by mutex_
  std::set<int> ports_;                                          // guarded by mutex_
};

// With a 1 ms base the five waits add up to 15 ms. The 300 ms idle limit also appears in an
// expected message below, so the two must change together.
FetchSettings fast() {
  FetchSettings tuning;
  tuning.retry_base_delay = 1ms;
  tuning.transfer.idle_limit = 300ms;
  return tuning;
}

// Keeps only the lines logged under the retry target, which leaves out the HTTP layer's request
// traces.
std::vector<std::string> retry_lines(const log::Capture& capture) {
  return capture.messages(kUtilsLogTarget);
}

TEST(RemoteManifestGet, FetchesTheNamedDocumentOfTheVersionWithoutLogging) {
  ScriptedServer server({{200, std::string(kDocument)}});
  log::Capture capture(log::Level::Debug);
  for (bool hdiffpatch : {true, false}) {
    auto manifest = remote_manifest::get(server.base(), "2.5.0_a1b2c3d", hdiffpatch, fast());
    ASSERT_TRUE(manifest.ok()) << manifest.error().debug();
    EXPECT_EQ(manifest->version, "2.5.0");
    ASSERT_EQ(manifest->files.size(), 2u);
    EXPECT_EQ(manifest->files[1].os, std::optional<std::string>("WIN"));
    EXPECT_TRUE(manifest->patches.empty());
  }
  // An exact list also proves that neither call retried: one request for each value of the flag,
  // in loop order.
  EXPECT_THAT(server.paths(), ElementsAre("/2.5.0_a1b2c3d/Manifest.hdiffpatch.json",
                                          "/2.5.0_a1b2c3d/Manifest.json"));
  // The fetch itself logs nothing; the HTTP layer traces each request at Debug level.
  std::vector<std::string> others;
  for (const auto& record : capture.records())
    if (record.target != "fileherd::http") others.push_back(record.message);
  EXPECT_TRUE(others.empty());
  EXPECT_THAT(capture.messages("fileherd::http"),
              ElementsAre("GET " + server.base() + "/2.5.0_a1b2c3d/Manifest.hdiffpatch.json",
                          "GET " + server.base() + "/2.5.0_a1b2c3d/Manifest.json"));
}

// The endpoint is joined as given: a base ending in "/" followed by "/2.5.0/..." yields
// "//2.5.0/...", and the path is not normalised.
TEST(RemoteManifestGet, EndpointEndingInSlashKeepsTheDoubledSlash) {
  ScriptedServer server({{200, std::string(kDocument)}});
  auto manifest = remote_manifest::get(server.base() + "/", "2.5.0", true, fast());
  ASSERT_TRUE(manifest.ok()) << manifest.error().debug();
  EXPECT_THAT(server.paths(), ElementsAre("//2.5.0/Manifest.hdiffpatch.json"));
}

// The one test that spends the real waits of the default base delay: 1 + 2 + 3 + 4 seconds.
TEST(RemoteManifestGet, NotFoundFourTimesThenFoundAfterRealWaitsOfOneToFourSeconds) {
  ScriptedServer server(
      {{404, "no"}, {404, "no"}, {404, "no"}, {404, "no"}, {200, std::string(kDocument)}});
  log::Capture capture(log::Level::Debug);
  FetchSettings tuning;  // the program's own: 1 s base delay
  tuning.transfer.idle_limit = 5s;
  auto started = std::chrono::steady_clock::now();
  auto manifest = remote_manifest::get(server.base(), "2.5.0", true, tuning);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(manifest.ok()) << manifest.error().debug();
  EXPECT_EQ(manifest->version, "2.5.0");
  // The four waits alone make 1 + 2 + 3 + 4 = 10 seconds, so a shorter run means that a wait was
  // skipped or cut.
  EXPECT_GE(elapsed, 10s);

  auto arrivals = server.arrivals();
  ASSERT_EQ(arrivals.size(), 5u);
  // The gap before arrival i must be at least i seconds. The sum above could hold with the waits
  // in the wrong order; this cannot.
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    EXPECT_GE(arrivals[i] - arrivals[i - 1], std::chrono::seconds(i))
        << "wait before attempt " << i + 1;

  EXPECT_THAT(retry_lines(capture), ElementsAre("Failed with error: Failed to fetch manifest. "
                                                "Status: 404. Iteration: 1. Retrying in 1s...",
                                                "Failed with error: Failed to fetch manifest. "
                                                "Status: 404. Iteration: 2. Retrying in 2s...",
                                                "Failed with error: Failed to fetch manifest. "
                                                "Status: 404. Iteration: 3. Retrying in 3s...",
                                                "Failed with error: Failed to fetch manifest. "
                                                "Status: 404. Iteration: 4. Retrying in 4s..."));
  // Each failed attempt is also a retry record for programs, with what failed and the wait.
  std::vector<log::Record> retries;
  for (const auto& record : capture.records()) {
    // Records meant for JSON output only are set aside. What remains, the retry lines and the HTTP
    // traces, must all be at Debug level.
    if (record.json_only) {
      retries.push_back(record);
      continue;
    }
    EXPECT_EQ(record.level, log::Level::Debug);
  }
  ASSERT_EQ(retries.size(), 4u);
  for (std::size_t i = 0; i < retries.size(); ++i) {
    EXPECT_EQ(retries[i].event, "retry");
    EXPECT_EQ(retries[i].level, log::Level::Info);
    // Attempt and wait are both i + 1 because the base delay is one second. The causes list is
    // empty since a bad status is an error of its own with nothing beneath it.
    EXPECT_EQ(retries[i].fields,
              fmt::format(R"("subject": "manifest", "url": "{}/2.5.0/Manifest.hdiffpatch.json", )"
                          R"("attempt": {}, "waitSeconds": {}.000000, )"
                          R"("reason": "Failed to fetch manifest. Status: 404", )"
                          R"("error": {{"code": 30, "name": "RemoteManifestFetch", "causes": [], )"
                          R"("httpStatus": 404, "url": "{}/2.5.0/Manifest.hdiffpatch.json"}})",
                          server.base(), i + 1, i + 1, server.base()));
  }
}

TEST(RemoteManifestGet, AlwaysFailingStatusEndsAfterSixAttemptsWithTheLastError) {
  ScriptedServer server({{500, "oops"}});
  log::Capture capture(log::Level::Debug);
  auto manifest = remote_manifest::get(server.base(), "2.5.0", true, fast());
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error().code, ErrorCode::RemoteManifestFetch);
  EXPECT_THAT(manifest.error().error.chain(), ElementsAre("Failed to fetch manifest. Status: 500"));
  // One first attempt and five retries. The single scripted answer repeats for all six.
  EXPECT_EQ(server.paths().size(), 6u);
  std::vector<std::string> expected;
  // Five lines for six attempts: the last failure is returned instead of being followed by a wait.
  // Wait i is i times the 1 ms base, so the lines run from "1ms" to "5ms".
  for (int i = 1; i <= 5; ++i)
    expected.push_back("Failed with error: Failed to fetch manifest. Status: 500. Iteration: " +
                       std::to_string(i) + ". Retrying in " + std::to_string(i) + "ms...");
  EXPECT_EQ(retry_lines(capture), expected);
}

TEST(RemoteManifestGet, RetryLineShowsHalfSecondsAndMillisecondsAsDurations) {
  int attempts = 0;
  log::Capture capture(log::Level::Debug);
  // A stop requested during the first wait ends it: only the first line's text matters here.
  for (auto [base, text] : {std::pair{std::chrono::nanoseconds(1500ms), "1.5s"},
                            std::pair{std::chrono::nanoseconds(250ms), "250ms"}}) {
    StopSource source;
    // The stop is requested before the call. The operation still runs once and its failure is
    // logged with the planned wait, but the wait itself is cut, so the test doesn't spend 1.5 s.
    source.request_stop();
    // Calling the retry helper directly allows any base delay and a made-up error, with no server
    // needed.
    auto result = escalating_retry(
        [&]() -> Result<int> {
          ++attempts;
          return with_code(ErrorCode::RemoteManifestFetch,
                           Error::with_context("outer", Error("inner")));
        },
        5, base, source.get_token());
    ASSERT_FALSE(result.ok());
    // The capture spans both rounds, so the newest line is the one to check. It shows only the
    // outer message, not the "inner" cause.
    EXPECT_EQ(retry_lines(capture).back(),
              std::string("Failed with error: outer. Iteration: 1. Retrying in ") + text + "...");
  }
  // One attempt for each of the two delays; a second one in either round would mean that the stop
  // was ignored.
  EXPECT_EQ(attempts, 2);
}

TEST(RemoteManifestGet, DocumentThatIsNoManifestIsAParseError) {
  struct Case {
    std::string body;
    std::string cause_pattern;
  };
  // The three bodies are valid JSON lacking a field, text that is not JSON, and nothing at all.
  // Each is served with status 200, so only the parser can object.
  for (const auto& c :
       {Case{std::string(kWithoutPatches), "missing field `patches` at line [0-9]+ column [0-9]+"},
        Case{"<html>not json</html>", ".* at line 1 column [0-9]+"},
        Case{"", ".* at line 1 column [0-9]+"}}) {
    ScriptedServer server({{200, c.body}});
    log::Capture capture(log::Level::Debug);
    auto manifest = remote_manifest::get(server.base(), "2.5.0", true, fast());
    ASSERT_FALSE(manifest.ok()) << c.body;
    EXPECT_EQ(manifest.error().code, ErrorCode::RemoteManifestParseToJSON) << c.body;
    const auto& chain = manifest.error().error.chain();
    ASSERT_EQ(chain.size(), 2u) << c.body;
    EXPECT_EQ(chain[0], "Failed to parse manifest");
    EXPECT_THAT(chain[1], MatchesRegex(c.cause_pattern)) << c.body;
    // A parse failure goes through the same schedule as a failed request: six requests and five
    // retry lines.
    EXPECT_EQ(server.paths().size(), 6u) << "a bad document is retried like any failure";
    EXPECT_EQ(retry_lines(capture).size(), 5u);
  }
}

TEST(RemoteManifestFetch, ConnectionRefusedIsAFetchErrorOverCurlsDescription) {
  std::string endpoint;
  {
    // This server exists only to obtain a free port. Once the block ends its listening socket is
    // closed, and a connection to that address is refused.
    RawServer closed([](int, StopToken) {});
    endpoint = closed.base();
  }
  auto manifest = remote_manifest::fetch_manifest(endpoint, "2.5.0", true, fast());
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error().code, ErrorCode::RemoteManifestFetch);
  const auto& chain = manifest.error().error.chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "Failed to fetch manifest");
  // Only the start is compared, because the text after curl's general description gives details of
  // the particular connection.
  EXPECT_THAT(chain[1], StartsWith("Couldn't connect to server"));
}

TEST(RemoteManifestFetch, ServerThatNeverAnswersFailsAfterTheIdleLimit) {
  RawServer server([](int fd, StopToken stop) {
    fileherd::testing::read_request_head(fd);
    // The connection stays open without a byte sent. The stop token ends the sleep early, so the
    // server's destructor need not wait the full 30 s to join its thread.
    fileherd::testing::sleep_unless_stopped(30s, stop);
  });
  auto manifest = remote_manifest::fetch_manifest(server.base(), "2.5.0", true, fast());
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error().code, ErrorCode::RemoteManifestFetch);
  EXPECT_THAT(
      manifest.error().error.chain(),
      ElementsAre("Failed to fetch manifest", "Timeout was reached: no data received for 300ms"));
}

TEST(RemoteManifestFetch, BodyCutShortIsAParseError) {
  RawServer server([](int fd, StopToken) {
    fileherd::testing::read_request_head(fd);
    // The head promises 500 bytes, the body has 12, and the connection closes when the script
    // returns. The client can tell this from a complete document only by the length.
    fileherd::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"version\": ");
  });
  auto manifest = remote_manifest::fetch_manifest(server.base(), "2.5.0", true, fast());
  ASSERT_FALSE(manifest.ok());
  // A body that breaks off counts as a parse failure rather than a fetch failure, with the
  // transfer's own error as the cause.
  EXPECT_EQ(manifest.error().code, ErrorCode::RemoteManifestParseToJSON);
  const auto& chain = manifest.error().error.chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "Failed to parse manifest");
  EXPECT_THAT(chain[1], StartsWith("Transferred a partial file"));
}

TEST(RemoteManifestFetch, DocumentBeyondTheLimitIsAFetchError) {
  // A valid document, then blanks for ever: the blanks count against the limit.
  RawServer server([](int fd, StopToken stop) {
    fileherd::testing::read_request_head(fd);
    // Without a Content-Length the body lasts until the connection closes, so the client cannot
    // know beforehand that it is too large and has to count while reading.
    fileherd::testing::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    fileherd::testing::send_all(fd, kDocument);
    const std::string blanks(8192, ' ');
    // The loop ends when the client hangs up or the server shuts down. MSG_NOSIGNAL turns a write
    // to a closed connection into an error return instead of a SIGPIPE that would kill the test.
    while (!stop.stop_requested())
      if (::send(fd, blanks.data(), blanks.size(), MSG_NOSIGNAL) <= 0) return;
  });
  FetchSettings tuning = fast();
  // 4 << 20 is 4194304, the number the expected message spells out.
  tuning.document_limit = 4 << 20;
  auto manifest = remote_manifest::fetch_manifest(server.base(), "2.5.0", true, tuning);
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error().code, ErrorCode::RemoteManifestFetch);
  EXPECT_THAT(
      manifest.error().error.chain(),
      ElementsAre("Failed to fetch manifest", "document too large: more than 4194304 bytes"));
}

TEST(RemoteManifestFetch, EndlessBlanksAfterTheDocumentParseAndStrayTextIsFoundWhereItStands) {
  struct Case {
    std::string tail;
    std::string expected;  // the cause, or empty for a valid document
  };
  const std::string many_lines(100000, '\n');
  for (const Case& c : {
           Case{std::string(3 << 20, ' '), ""},
           Case{many_lines + "\t \r\n  x", "trailing characters at line 100012 column 3"},
           Case{"   }", "trailing characters at line 11 column 5"},
       }) {
    HttpServer server;
    // Document and tail are joined once here and served whole, in contrast to the tests that send
    // a body piece by piece.
    const std::string body = std::string(kDocument) + c.tail;
    server->Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    server.start();
    auto manifest = remote_manifest::fetch_manifest(server.base(), "2.5.0", true, fast());
    if (c.expected.empty()) {
      ASSERT_TRUE(manifest.ok()) << manifest.error().error.message();
      EXPECT_EQ(manifest->files.size(), 2u);
      continue;
    }
    ASSERT_FALSE(manifest.ok()) << c.expected;
    EXPECT_EQ(manifest.error().code, ErrorCode::RemoteManifestParseToJSON);
    EXPECT_THAT(manifest.error().error.chain(),
                ElementsAre("Failed to parse manifest", c.expected));
  }
}

// The text of a remote manifest of `count` records (every fifth in the array form, some with a
// nested target, texts with escapes and multibyte characters), `bad_at` record spoiled with
// `spoil` in place of its "uncompress" value.
std::string big_document(int count, int bad_at = -1, std::string_view spoil = "",
                         std::string_view after_files = "") {
  std::string text =
      "{\n  \"version\": \"2.5.0\",\n  \"platform\": \"any \\u00e9 text\",\n  \"files\": [";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    text += i ? ",\n    " : "\n    ";
    // Records 4, 9, 14 and so on take the array form and skip the rest of the loop. A bad_at of
    // that kind would spoil nothing, so callers pick others, such as 3, 200 and 250.
    if (i % 5 == 4) {
      text += "[\"install\", \"/a/" + n + ".bin\", \"/a/" + n + ".bin\", false, " + n +
              ", 10, null, null, null, null]";
      continue;
    }
    // The spoil text is pasted in raw, so it can be more than a value: "true, \"action\":
    // \"Install\"" also adds a second action key to the record.
    const std::string uncompress = i == bad_at ? std::string(spoil) : "true";
    // The path holds an escaped quote and a two-byte character, and the "comment" value has a
    // string containing "}]". A reader that looked for a record's end by counting brackets without
    // regard to strings would stop too early.
    text += "{\"action\": \"install\", \"path\": \"/d\\\"ü/" + n +
            ".bin.zip\", \"destination\": \"/d/" + n + "\\n.bin\", \"uncompress\": " + uncompress +
            ", \"uncompressed_crc32\": " + n + ", \"compressed_sha256\": \"" +
            std::string(64, 'a') + "\", \"comment\": {\"x\": [1, \"}]\"]}";
    // Records 3, 10, 17 and so on get a nested target object; those already written in array form,
    // such as 24, never reach this line.
    if (i % 7 == 3)
      text += ", \"target\": {\"action\": \"install\", \"path\": \"/t/" + n +
              "\", \"destination\": \"/t\", \"uncompress\": false}";
    text += "}";
  }
  // after_files lands directly behind the closing bracket of the list, which is how a caller adds
  // a second "files" key after all records have been read.
  text += "\n  ]" + std::string(after_files) +
          ",\n  \"patches\": [{\"version\": \"2.4\", \"files\": [{\"action\": \"patch\", \"path\": "
          "\"/p\", \"destination\": \"/d/1\\n.bin\", \"uncompress\": true}]}]\n}\n";
  return text;
}

// A document of more bytes than the settings' bound is read while it arrives: whatever pieces it
// comes in, it reads to the same records, or fails with the same message at the same place, as
// the whole text read at once; a transfer that breaks off or grows too large still fails as the
// transfer it is.
TEST(RemoteManifestFetch, DocumentReadWhileItArrivesReadsAsTheWholeText) {
  struct Case {
    std::string name;
    std::string body;
  };
  // Faults sit near the start, in the middle, after the records and past the end, since a reader
  // working on arriving data may meet each of them in a different state.
  const std::vector<Case> cases = {
      {"valid", big_document(400)},
      {"a bad value in a record", big_document(400, 250, "\"yes\"")},
      {"an unknown action early", big_document(400, 3, "true, \"action\": \"Install\"")},
      {"a key twice after the records", big_document(400, -1, "", ",\n  \"files\": []")},
      {"trailing characters", big_document(400) + "  }"},
      {"no end", big_document(400).substr(0, 20000)},
      {"a string without its end", big_document(400).substr(0, 20000) + "\"abc"},
      {"nesting too deep", big_document(300, 200, std::string(130, '[') + std::string(130, ']'))},
  };
  for (const Case& c : cases) {
    // Pieces of 3 bytes split keywords, escapes and keys across arrivals, 61 bytes fall out of
    // step with the records, and 4096 bytes bring many records at once.
    for (const std::size_t piece : {3u, 61u, 4096u}) {
      RawServer server([&](int fd, StopToken) {
        fileherd::testing::read_request_head(fd);
        fileherd::testing::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                            std::to_string(c.body.size()) + "\r\n\r\n");
        // The last substr is cut to what is left of the body, so a length that is no multiple of
        // the piece size needs no special case.
        for (std::size_t at = 0, n = 0; at < c.body.size(); at += piece, ++n) {
          fileherd::testing::send_all(fd, std::string_view(c.body).substr(at, piece));
          // Now and then a pause, so that the reading catches up with what has come.
          if (n % 64 == 63) std::this_thread::sleep_for(200us);
        }
      });
      FetchSettings tuning = fast();
      // Each body is far longer than 100 bytes, so reading starts during the transfer. With the
      // default bound a document might be read whole, and the comparison would prove nothing.
      tuning.read_while_arriving_after = 100;
      const auto fetched = remote_manifest::fetch_manifest(server.base(), "2.5.0", true, tuning);
      // The whole-text parse of the same bytes is the reference. Expected messages and positions
      // come from it, so none are written out in the table.
      const auto whole = RemoteManifest::from_json(c.body);
      const std::string name = c.name + ", pieces of " + std::to_string(piece);
      ASSERT_EQ(fetched.ok(), whole.ok()) << name;
      if (!whole.ok()) {
        EXPECT_EQ(fetched.error().code, ErrorCode::RemoteManifestParseToJSON) << name;
        EXPECT_THAT(fetched.error().error.chain(),
                    ElementsAre("Failed to parse manifest", whole.error().message()))
            << name;
        continue;
      }
      EXPECT_EQ(fetched->version, whole->version) << name;
      EXPECT_EQ(fetched->platform, whole->platform) << name;
      // Comparing the JSON text of the records covers their serialised fields in one step.
      EXPECT_EQ(game_files_to_json(fetched->files), game_files_to_json(whole->files)) << name;
      ASSERT_EQ(fetched->patches.size(), 1u) << name;
      EXPECT_EQ(game_files_to_json(fetched->patches[0].files),
                game_files_to_json(whole->patches[0].files))
          << name;
      // Record 0 is in object form and carries a hash, so this checks a concrete value and not
      // just that both readings agree.
      EXPECT_EQ(fetched->files[0].compressed_sha256, std::string(64, 'a')) << name;
    }
  }

  const std::string body = big_document(400);
  RawServer cut([&](int fd, StopToken) {
    fileherd::testing::read_request_head(fd);
    fileherd::testing::send_all(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // Half of the announced length arrives before the close. The reader has already taken in many
    // records by then, yet the transfer's error must be the reported cause.
    fileherd::testing::send_all(fd, std::string_view(body).substr(0, body.size() / 2));
  });
  FetchSettings tuning = fast();
  tuning.read_while_arriving_after = 100;
  auto broken = remote_manifest::fetch_manifest(cut.base(), "2.5.0", true, tuning);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().code, ErrorCode::RemoteManifestParseToJSON);
  ASSERT_EQ(broken.error().error.chain().size(), 2u);
  EXPECT_THAT(broken.error().error.chain()[1], StartsWith("Transferred a partial file"));

  RawServer endless([&](int fd, StopToken stop) {
    fileherd::testing::read_request_head(fd);
    fileherd::testing::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    fileherd::testing::send_all(fd, std::string_view(body).substr(0, body.size() - 10));
    const std::string more =
        ", {\"action\": \"install\", \"path\": \"/x\", \"destination\": \"/x\", "
        "\"uncompress\": false}";
    while (!stop.stop_requested())
      if (::send(fd, more.data(), more.size(), MSG_NOSIGNAL) <= 0) return;
  });
  // 1 << 20 is 1048576, as in the message. The 100-byte bound set above still applies, so the size
  // limit is tested while the records are being read.
  tuning.document_limit = 1 << 20;
  auto too_large = remote_manifest::fetch_manifest(endless.base(), "2.5.0", true, tuning);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().code, ErrorCode::RemoteManifestFetch);
  EXPECT_THAT(
      too_large.error().error.chain(),
      ElementsAre("Failed to fetch manifest", "document too large: more than 1048576 bytes"));
}

TEST(RemoteManifestFetch, BodyOfAFailedStatusThatDoesNotComeIsNotWaitedFor) {
  // The server sends the head of a failed status and then waits for the client to hang up,
  // which it does only if it does not wait for the body as long as for a document (the idle
  // limit here is a minute): an error page comes with its head or not at all.
  std::atomic<bool> client_hung_up{false};
  // Written on the server's thread and read by the test's, hence atomic.
  RawServer server([&](int fd, StopToken stop) {
    fileherd::testing::read_request_head(fd);
    // The head announces 100 bytes that never follow, so a client that insisted on the body would
    // be stuck until its idle limit.
    fileherd::testing::send_all(fd,
                                "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\n");
    // The 30 s allowed here are shorter than the client's 60 s idle limit. A client that waited
    // for the body would still be connected when they run out, and the result would be false.
    client_hung_up = fileherd::testing::wait_for_peer_close(fd, 30s, stop);
  });
  FetchSettings tuning = fast();
  tuning.transfer.idle_limit = 60s;
  auto manifest = remote_manifest::fetch_manifest(server.base(), "2.5.0", true, tuning);
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error().code, ErrorCode::RemoteManifestFetch);
  EXPECT_THAT(manifest.error().error.chain(), ElementsAre("Failed to fetch manifest. Status: 503"));
  // The client can return before the server has noticed the close. Waiting for the script to
  // finish makes sure that the flag has been set before it is checked.
  server.wait_idle();
  EXPECT_TRUE(client_hung_up);
}

TEST(RemoteManifestGet, StopRequestEndsTheRetryWaitWithTheFailureInHand) {
  ScriptedServer server({{500, "oops"}});
  FetchSettings tuning = fast();
  // A first wait of 60 s makes the stop request the only way to finish quickly.
  tuning.retry_base_delay = 60s;
  StopSource source;
  JoinHandle stopper = spawn([&](StopToken) {
    // The delay gives the first request time to fail, so that the stop arrives during the wait and
    // not before the attempt.
    std::this_thread::sleep_for(300ms);
    source.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto manifest = remote_manifest::get(server.base(), "2.5.0", true, tuning, source.get_token());
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(manifest.ok());
  EXPECT_THAT(manifest.error().error.chain(), ElementsAre("Failed to fetch manifest. Status: 500"));
  // After the stop there is no further attempt; the failure already in hand is returned.
  EXPECT_EQ(server.paths().size(), 1u);
  EXPECT_LT(elapsed, 30s);  // the first wait alone would be 60 s
}

TEST(RemoteManifestGet, HttpsEndpointTrustedThroughTheTuningCaBundle) {
  fileherd::testing::TempDir certs;
  ASSERT_TRUE(fileherd::testing::make_test_certificates(certs.path()));
  HttpServer tls((certs.path() / "server.pem").string(), (certs.path() / "server.key").string());
  tls->Get("/2.5.0/Manifest.hdiffpatch.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kDocument), "application/json");
  });
  tls.start();
  FetchSettings tuning = fast();
  tuning.transfer.ca_bundle = (certs.path() / "ca.pem").string();
  auto manifest = remote_manifest::get(tls.base(), "2.5.0", true, tuning);
  ASSERT_TRUE(manifest.ok()) << manifest.error().debug();
  EXPECT_EQ(manifest->files.size(), 2u);

  // The self-signed certificate is trusted by nobody: every attempt fails on the handshake.
  HttpServer self((certs.path() / "self.pem").string(), (certs.path() / "self.key").string());
  // The route would serve a valid manifest, and the certificate names the right address, so
  // missing trust is the only thing that can make this fetch fail.
  self->Get("/2.5.0/Manifest.hdiffpatch.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kDocument), "application/json");
  });
  self.start();
  // The client reads the system's whole CA store before the handshake can fail; under the
  // sanitizers on a busy machine that alone may outlast the short idle limit of fast().
  FetchSettings untrusted = fast();
  untrusted.transfer.idle_limit = 30s;
  // These settings start again from fast() and do not carry the test CA bundle. The call goes
  // through get, so the failing handshake is retried with the usual short waits before the last
  // error comes back.
  auto refused = remote_manifest::get(self.base(), "2.5.0", true, untrusted);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::RemoteManifestFetch);
  const auto& chain = refused.error().error.chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "Failed to fetch manifest");
  EXPECT_THAT(chain[1], StartsWith("SSL peer certificate or SSH remote key was not OK"));
}

// Through an outage the job keeps its one connection: each 503 page is read to its end, and every
// request names the program.
TEST(RemoteManifestGet, ErrorAnswersCostNoConnectionAndEveryRequestNamesTheProgram) {
  ScriptedServer server({{503, "<html>busy</html>"},
                         {503, "<html>busy</html>"},
                         {404, "<html>no</html>"},
                         {200, std::string(kDocument)}});
  // Starts from the job's Tuning and lets fetch_settings derive the fetch's settings, so the
  // hand-over of session and user agent is tested as well.
  Tuning job;
  job.retry_base_delay = 1ms;
  job.idle_timeout = 300ms;
  // The shared session outlives a single attempt, which is what lets the next one use the same
  // connection.
  job.http_session = std::make_shared<platform::http::Session>();
  const FetchSettings tuning = fetch_settings(job);
  auto manifest = remote_manifest::get(server.base(), "2.5.0", true, tuning);
  ASSERT_TRUE(manifest.ok()) << manifest.error().debug();
  EXPECT_EQ(server.paths().size(), 4u);
  // One source port for four requests. An error page left unread on the connection would have
  // forced the client to open another.
  EXPECT_EQ(server.connections(), 1u);
  const std::string agent = tuning.transfer.user_agent;
  EXPECT_THAT(agent, MatchesRegex("fileherd/[0-9]+(\\.[0-9]+)+"));
  // The agent is taken from the derived settings and not spelled out, so a new program version
  // does not break the test; the pattern above checks its form.
  EXPECT_THAT(server.agents(), ElementsAre(agent, agent, agent, agent));
}

TEST(RemoteManifestGet, RetryWindowKeepsTryingPastFiveAndHonoursRetryAfter) {
  // Seven failures, more than the schedule's five retries, then the document.
  std::vector<Answer> answers(7, Answer{503, "busy"});
  // Index 2 is the third answer, so the wait concerned lies between the third and fourth requests.
  answers[2].retry_after = "1";
  answers.push_back({200, std::string(kDocument)});
  ScriptedServer server(answers);
  Tuning job;
  job.retry_base_delay = 1ms;
  job.idle_timeout = 300ms;
  // The requested second is fifty times this cap, so the test also shows that Retry-After is not
  // cut down to the cap.
  job.retry_cap = 20ms;
  job.retry_window = 30s;
  const FetchSettings tuning = fetch_settings(job);
  log::Capture capture(log::Level::Debug);
  auto manifest = remote_manifest::get(server.base(), "2.5.0", true, tuning);
  ASSERT_TRUE(manifest.ok()) << manifest.error().debug();
  const auto arrivals = server.arrivals();
  // Seven failures and the document. The fixed schedule would have given up after six requests.
  ASSERT_EQ(arrivals.size(), 8u);
  // The third answer asked for a second: the fourth request comes no sooner.
  EXPECT_GE(arrivals[3] - arrivals[2], 1s);
  const auto lines = retry_lines(capture);
  ASSERT_EQ(lines.size(), 7u);
  // The fraction is optional because the wait may be a little longer than the second asked for.
  EXPECT_THAT(lines[2], MatchesRegex("Failed with error: Failed to fetch manifest. Status: 503. "
                                     "Iteration: 3. Retrying in 1(\\.[0-9]+)?s\\.\\.\\."));
  // Only the count is fixed for the seventh line; the length of its wait is left open.
  EXPECT_THAT(lines[6], StartsWith("Failed with error: Failed to fetch manifest. Status: 503. "
                                   "Iteration: 7. Retrying in "));
}

TEST(RemoteManifestGet, RetryWindowThatIsUsedUpReturnsTheLastFailure) {
  ScriptedServer server({{503, "busy"}});
  Tuning job;
  job.retry_base_delay = 1ms;
  job.idle_timeout = 300ms;
  // Waits of at most 10 ms leave room for far more than six attempts in the 300 ms window, which
  // is what the count below relies on.
  job.retry_cap = 10ms;
  job.retry_window = 300ms;
  const FetchSettings tuning = fetch_settings(job);
  const auto started = std::chrono::steady_clock::now();
  auto manifest = remote_manifest::get(server.base(), "2.5.0", true, tuning);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error().code, ErrorCode::RemoteManifestFetch);
  EXPECT_THAT(manifest.error().error.chain(), ElementsAre("Failed to fetch manifest. Status: 503"));
  EXPECT_GT(server.paths().size(), 6u) << "more than the schedule's six attempts";
  // Together with the count this shows that the window decides the end: the call does not give up
  // before the 300 ms have passed.
  EXPECT_GE(elapsed, 300ms);
}

}  // namespace
}  // namespace fileherd
