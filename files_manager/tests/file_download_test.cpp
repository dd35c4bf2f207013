// download_file (client/file_download) against in-process loopback servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"
#include "file.hpp"
#include "loopback_servers.hpp"
#include "partial_download.hpp"
#include "platform/http.hpp"
#include "platform/sha256.hpp"
#include "platform/text.hpp"
#include "utils.hpp"

namespace fileherd {
namespace {

using fileherd::platform::runtime::StopToken;
using fileherd::testing::HttpServer;
using fileherd::testing::RawServer;
using fileherd::testing::read_file;
using fileherd::testing::TempDir;
using fileherd::testing::write_file;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using fileherd::testing::crc_of;

// The progress calls of one download, in order.
struct ProgressLog {
  // The callback holds it while appending. The tests read `calls` without it, which is sound
  // because they look only after download_file has returned.
  std::mutex mutex;
  std::vector<std::pair<std::string, double>> calls;  // guarded by mutex

  // The returned function captures `this`, so the log must outlive the download that reports to
  // it. The key arrives as a view and is copied into a string here, so it need not stay valid
  // after the call.
  ProgressCallback callback() {
    return [this](std::string_view key, double fraction) {
      std::lock_guard lock(mutex);
      calls.emplace_back(key, fraction);
    };
  }
};

// Sets only the path, the destination and the plain CRC. Size, SHA-256 and the uncompress flag
// keep their defaults, and tests that depend on them set them afterwards. The CRC is 64 bits wide,
// which lets a test pass values outside the 32-bit range, and nullopt stands for a record without
// one.
GameFile record(std::string path, std::optional<std::int64_t> crc) {
  GameFile file;
  file.path = path;
  file.destination = "/PackFiles/sound.bin";
  file.uncompressed_crc32 = crc;
  return file;
}

// GoogleTest builds a new fixture for each test, so each one has its own directory and server. The
// server does not answer until start() is called: handlers are registered first, through serve,
// serve_each or the test itself, and only then is base() handed to context_for.
class DownloadTest : public ::testing::Test {
 protected:
  // The address ends in "/1.2.3", and a record's path follows it directly, so the handlers see
  // "/1.2.3/data/sound.bin". The idle limit of 300 ms keeps the tests with silent servers short,
  // and their expected error text quotes that number, so the two must change together.
  PipelineContext context_for(const std::string& endpoint) const {
    PipelineContext context;
    context.files_address = endpoint + "/1.2.3";
    context.install_directory = install();
    context.temp_directory = install() / "temp";
    context.partial_directory = partial_folder();
    context.retry_base_delay = 1ms;
    context.transfer.idle_limit = 300ms;
    return context;
  }
  // Nothing creates this directory up front. Tests that plant something in it create it
  // themselves, and the others leave that to the download.
  std::filesystem::path install() const { return dir_.path() / "live"; }
  // Passed to download_file explicitly, so the place of the file on disk does not depend on the
  // path of the record being fetched.
  std::filesystem::path download_path() const { return install() / "temp" / "data" / "sound.bin"; }
  // Where a download's bytes wait until it is complete: the variant's partial folder, beside the
  // install directory.
  std::filesystem::path partial_folder() const { return dir_.path() / "live.partial"; }
  // The partial's name is derived from the download path, and its first two characters name a
  // subfolder: a name starting "ab" lies in live.partial/ab/. The tests use this to find, damage
  // or replace a partial, so it has to match the layout download_file uses.
  std::string part_of(const std::filesystem::path& download) const {
    const std::string name = partial_name(download);
    return (partial_folder() / name.substr(0, 2) / name).string();
  }

  // Serves `body` at every path, recording the requested paths.
  void serve(std::string body) {
    // The body is captured by value because the handler runs long after serve() has returned. The
    // handler runs on a server thread while the test's thread reads the list, hence the lock.
    server_->Get(R"(/.*)", [this, body](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requested_.push_back(req.path);
      res.set_content(body, "application/octet-stream");
    });
    server_.start();
  }
  // Serves each body at the address of a record with its path.
  void serve_each(std::map<std::string, std::string> bodies) {
    // Registered under "/1.2.3" plus the key, so a key must begin with a slash, just like the path
    // of the record that asks for it. Each handler owns a copy of its body, since `bodies` is gone
    // once this function returns.
    for (const auto& entry : bodies)
      server_->Get("/1.2.3" + entry.first,
                   [body = entry.second](const httplib::Request&, httplib::Response& res) {
                     res.set_content(body, "application/octet-stream");
                   });
    server_.start();
  }
  // Returns a copy taken under the lock, so a matcher can walk the list without holding the mutex
  // the handler needs.
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

  TempDir dir_;
  HttpServer server_;
  ProgressLog progress_;
  std::mutex mutex_;
  std::vector<std::string> requested_;  // guarded by mutex_
};

TEST_F(DownloadTest, StreamsTheBodyToTheFileReportingUpToNinetyPercent) {
  std::string body;
  // 300000 letters are fewer than the 500000 bytes already at the path, so a file that was
  // overwritten without being cut to length would keep a tail of 'o' and fail the comparison.
  for (int i = 0; i < 300000; ++i) body.push_back(static_cast<char>('a' + i % 26));
  serve(body);
  std::filesystem::create_directories(download_path().parent_path());
  write_file(download_path(), std::string(500000, 'o'));  // an earlier, longer file is replaced

  auto status = download_file(record("/data/sound.bin", crc_of(body)), context_for(server_.base()),
                              download_path(), progress_.callback(), {});
  // GoogleTest evaluates what is streamed after an assertion only when the assertion fails, so
  // error() is not called on a successful status here or in the tests below.
  ASSERT_TRUE(status.ok()) << status.error().long_form();
  EXPECT_EQ(read_file(download_path()), body);
  EXPECT_THAT(requested(), ElementsAre("/1.2.3/data/sound.bin"));

  ASSERT_FALSE(progress_.calls.empty());
  // Starting from 0 with a strict comparison also rules out a first report of 0 and a repeated
  // fraction, not just a falling one.
  double previous = 0;
  for (const auto& [key, fraction] : progress_.calls) {
    EXPECT_EQ(key, "/PackFiles/sound.bin");
    EXPECT_GT(fraction, previous);
    previous = fraction;
  }
  // The fraction is 0.9 times the share received, so the complete body gives 0.9 and the last
  // tenth is not reported by the download itself.
  EXPECT_DOUBLE_EQ(progress_.calls.back().second, 0.9);
}

TEST_F(DownloadTest, BodyOfSeveralMebibytesIsWrittenWholeAndHashedOnTheWay) {
  // The 7 extra bytes make the last block a short one, so an error in handling the tail shows up
  // in the comparison as well.
  std::string body(3 * 1024 * 1024 + 7, '\0');
  std::uint32_t x = 12345;
  // A linear congruential generator on 32 bits, wrapping modulo 2^32. The top byte is taken
  // because the low bits of such a generator repeat after short periods. From 12345 the first
  // state is 3554416254, and shifted right by 24 that gives the byte 211. Blocks that were lost,
  // swapped or written twice would change the file.
  for (char& c : body) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  serve(body);
  const auto good = download_file(record("/data/sound.bin", crc_of(body)),
                                  context_for(server_.base()), download_path(), {}, {});
  ASSERT_TRUE(good.ok()) << good.error().long_form();
  EXPECT_EQ(read_file(download_path()), body);

  // One byte off in the expected value, and values no CRC-32 can have, fail the same way.
  for (std::int64_t wrong :
       {crc_of(body) ^ 1, crc_of(body) + (std::int64_t{1} << 32), std::int64_t{-1}}) {
    // The second value has the real CRC in its low 32 bits, so a check that narrowed the expected
    // value before comparing would accept it. The comparison has to be made at full width.
    const auto bad = download_file(record("/data/sound.bin", wrong), context_for(server_.base()),
                                   download_path(), {}, {});
    ASSERT_FALSE(bad.ok()) << wrong;
    EXPECT_EQ(bad.error().long_form(), "CRC mismatch for downloaded file.") << wrong;
    // A failed download leaves nothing behind to fill the disk.
    EXPECT_FALSE(std::filesystem::exists(download_path())) << wrong;
  }
}

// Address and path are put together by plain concatenation. No slash is added when the path lacks
// one ("/1.2.3" and "data/x.bin" give "/1.2.3data/x.bin"), and a doubled one is not folded.
TEST_F(DownloadTest, PathIsJoinedUnchanged) {
  serve("x");
  struct Case {
    std::string endpoint_suffix, path, expected;
  };
  for (const auto& c :
       {Case{"", "/data/x.bin", "/1.2.3/data/x.bin"}, Case{"", "data/x.bin", "/1.2.3data/x.bin"},
        Case{"/", "/data/x.bin", "//1.2.3/data/x.bin"}}) {
    {
      // The lock has a scope of its own because the server's handler takes the same mutex. Held
      // across download_file, it would keep the answer back until the idle limit ended the
      // request.
      std::lock_guard lock(mutex_);
      requested_.clear();
    }
    auto status =
        download_file(record(c.path, crc_of("x")), context_for(server_.base() + c.endpoint_suffix),
                      download_path(), {}, {});
    ASSERT_TRUE(status.ok()) << c.path << ": " << status.error().long_form();
    EXPECT_THAT(requested(), ElementsAre(c.expected)) << c.path;
  }
}

TEST_F(DownloadTest, HashAndQuestionMarkInThePathArePartOfTheFileName) {
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // httplib splits a query off the path and parses it into params. A question mark sent
    // unescaped would therefore shorten the path and add the suffix here, while an unescaped '#'
    // would begin a fragment, which is not sent to a server at all.
    requested_.push_back(req.path + (req.params.empty() ? "" : " with a query"));
    res.set_content("x", "application/octet-stream");
  });
  server_.start();
  auto status = download_file(record("/data/a#b?c=d.bin", crc_of("x")), context_for(server_.base()),
                              download_path(), {}, {});
  ASSERT_TRUE(status.ok()) << status.error().long_form();
  // The server decodes what it is sent: the whole name arrived as the path.
  EXPECT_THAT(requested(), ElementsAre("/1.2.3/data/a#b?c=d.bin"));
}

// The CRC-32 of no bytes is 0, so a record expecting 0 passes and one expecting 1 fails: an empty
// body is checked like any other and not waved through.
TEST_F(DownloadTest, EmptyBodyGivesAnEmptyFileWithoutProgress) {
  serve("");
  std::filesystem::create_directories(download_path().parent_path());
  write_file(download_path(), "previous content");
  auto status = download_file(record("/data/sound.bin", 0), context_for(server_.base()),
                              download_path(), progress_.callback(), {});
  ASSERT_TRUE(status.ok()) << status.error().long_form();
  EXPECT_TRUE(std::filesystem::exists(download_path()));
  // The file must exist and be empty. The text written before the download shows that an answer
  // without a single byte still replaces what was there.
  EXPECT_EQ(std::filesystem::file_size(download_path()), 0u);
  EXPECT_TRUE(progress_.calls.empty());

  auto mismatch = download_file(record("/data/sound.bin", 1), context_for(server_.base()),
                                download_path(), {}, {});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "CRC mismatch for downloaded file.");
}

// With `uncompress` set the downloaded bytes are the archive, so compressed_crc32 applies, and
// otherwise uncompressed_crc32 does. A missing value in the field that applies is an error of its
// own, even when the other field holds the right CRC.
TEST_F(DownloadTest, ExpectedCrcFollowsTheUncompressFlag) {
  const std::string body = "archive bytes";
  serve(body);
  struct Case {
    bool uncompress;
    std::optional<std::int64_t> uncompressed_crc, compressed_crc;
    std::string expected;  // empty: success
  };
  const std::int64_t good = crc_of(body);
  // The last row has the right value in the field that does not apply and a wrong one in the field
  // that does, so accepting a match with either would be caught.
  for (const auto& c : {
           Case{false, good, std::nullopt, ""},
           Case{true, std::nullopt, good, ""},
           Case{true, good, std::nullopt, "Missing CRC for downloaded file."},
           Case{false, std::nullopt, good, "Missing CRC for downloaded file."},
           Case{false, good + 1, std::nullopt, "CRC mismatch for downloaded file."},
           Case{true, good, good + 1, "CRC mismatch for downloaded file."},
       }) {
    GameFile file = record("/data/a.zip", c.uncompressed_crc);
    file.uncompress = c.uncompress;
    file.compressed_crc32 = c.compressed_crc;
    // The rows share one download path. The third row starts with the file the second one left
    // there, so its absence afterwards shows that the failure cleared the path.
    auto status = download_file(file, context_for(server_.base()), download_path(), {}, {});
    std::string label = std::string(c.uncompress ? "uncompress " : "plain ") + c.expected;
    if (c.expected.empty()) {
      EXPECT_TRUE(status.ok()) << label << status.error().long_form();
    } else {
      ASSERT_FALSE(status.ok()) << label;
      // The chain runs from the outermost message to its causes. One element means there is no
      // system or curl error beneath it.
      EXPECT_THAT(status.error().chain(), ElementsAre(c.expected)) << label;
    }
    // The check runs on the finished download; a download that fails it leaves nothing behind.
    if (c.expected.empty())
      EXPECT_EQ(read_file(download_path()), body) << label;
    else
      EXPECT_FALSE(std::filesystem::exists(download_path())) << label;
  }
}

TEST_F(DownloadTest, ResponseWithoutLengthFailsBeforeTouchingTheFile) {
  server_->Get("/1.2.3/data/sound.bin", [](const httplib::Request&, httplib::Response& res) {
    // A chunked answer carries no Content-Length. The record's CRC is the right one for "new", so
    // the missing length is the only thing that can make this download fail.
    res.set_chunked_content_provider("application/octet-stream",
                                     [](std::size_t, httplib::DataSink& sink) {
                                       sink.write("new", 3);
                                       sink.done();
                                       return true;
                                     });
  });
  server_.start();
  std::filesystem::create_directories(download_path().parent_path());
  write_file(download_path(), "earlier file");

  auto status = download_file(record("/data/sound.bin", crc_of("new")), context_for(server_.base()),
                              download_path(), progress_.callback(), {});
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().chain(), ElementsAre("Unable to determine file size"));
  // The length is examined before the download path is touched, so an earlier file survives this
  // failure. A failed CRC, found once the bytes have arrived, leaves no file there.
  EXPECT_EQ(read_file(download_path()), "earlier file");
  EXPECT_TRUE(progress_.calls.empty());
}

TEST_F(DownloadTest, StatusOutsideSuccessNamesTheQuotedUrl) {
  // The error answer has a body and a length of its own. It must be recognised by its status, or
  // the page's text would be treated as the file.
  server_->Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such file", "text/plain");
  });
  server_.start();
  auto status = download_file(record("/data/sound.bin", 0), context_for(server_.base()),
                              download_path(), {}, {});
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().chain(), ElementsAre("Failed to download file. Status: 404. File: \"" +
                                                  server_.base() + "/1.2.3/data/sound.bin\""));
  EXPECT_FALSE(std::filesystem::exists(download_path()));
}

TEST_F(DownloadTest, ConnectionRefusedIsARequestFailureOverCurlsError) {
  std::string endpoint;
  {
    // This server exists only to obtain an address. It is destroyed at the end of the block, after
    // which nothing listens on its port and a connection is refused.
    RawServer closed([](int, StopToken) {});
    endpoint = closed.base();
  }
  auto status =
      download_file(record("/data/sound.bin", 0), context_for(endpoint), download_path(), {}, {});
  ASSERT_FALSE(status.ok());
  ASSERT_EQ(status.error().chain().size(), 2u);
  EXPECT_EQ(status.error().message(), "Request failed: \"" + endpoint + "/1.2.3/data/sound.bin\"");
  // Only the start of curl's text is compared, since what follows can vary with the library and
  // the address.
  EXPECT_THAT(status.error().chain()[1], StartsWith("Couldn't connect to server"));
}

TEST_F(DownloadTest, SilenceBetweenChunksLongerThanTheIdleLimitTimesOut) {
  // Five of the ten declared bytes are sent and the connection is then held open. Closing it would
  // be a different error, a partial transfer. The 30 seconds are far beyond the idle limit, and
  // the stop token ends the sleep early when the server is torn down.
  RawServer server([](int fd, StopToken stop) {
    fileherd::testing::read_request_head(fd);
    fileherd::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
    fileherd::testing::sleep_unless_stopped(30s, stop);
  });
  GameFile file = record("/data/sound.bin", 0);
  // The size the record declares decides whether an interrupted partial is kept. Here 5 bytes
  // against 10 stay, while further down the same 5 against a declared 4 are removed, although the
  // server announces 10 both times.
  file.uncompressed_size = 10;
  auto status =
      download_file(file, context_for(server.base()), download_path(), progress_.callback(), {});
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().chain(),
              ElementsAre("Timeout while waiting for the next chunk",
                          "Timeout was reached: no data received for 300ms"));
  // The partial file stays for the next attempt, being no larger than the record declares,
  // beside the download path, never at it.
  EXPECT_EQ(read_file(part_of(download_path())), "01234");
  EXPECT_FALSE(std::filesystem::exists(download_path()));
  ASSERT_EQ(progress_.calls.size(), 1u);
  // Half the body has arrived: 0.9 * 5 / 10 = 0.45.
  EXPECT_DOUBLE_EQ(progress_.calls[0].second, 0.45);

  // A partial already larger than the record declares is of no use to anyone: it goes.
  RawServer again([](int fd, StopToken stop) {
    fileherd::testing::read_request_head(fd);
    fileherd::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
    fileherd::testing::sleep_unless_stopped(30s, stop);
  });
  file.uncompressed_size = 4;
  auto larger = download_file(file, context_for(again.base()), download_path(), {}, {});
  ASSERT_FALSE(larger.ok());
  EXPECT_FALSE(std::filesystem::exists(download_path()));
  EXPECT_FALSE(std::filesystem::exists(part_of(download_path())));
}

TEST_F(DownloadTest, LinksPlantedAtTheDownloadPathAreReplacedNotWrittenThrough) {
  serve("downloaded");
  // A separate temporary directory, so the target lies outside everything the download is entitled
  // to change.
  TempDir outside;
  const auto target = outside.path() / "precious.txt";
  write_file(target, "precious");
  std::filesystem::create_directories(download_path().parent_path());
  for (bool hard : {false, true}) {
    // Removes the link and not its target. On the first pass nothing is there, which remove()
    // reports by returning false, without an error.
    std::filesystem::remove(download_path());
    if (hard)
      std::filesystem::create_hard_link(target, download_path());
    else
      std::filesystem::create_symlink(target, download_path());
    // The CRC of a wrong body still fails: what was written must not have gone through either.
    for (std::int64_t crc : {crc_of("downloaded"), crc_of("other")}) {
      (void)download_file(record("/data/sound.bin", crc), context_for(server_.base()),
                          download_path(), {}, {});
      // Opening the path for writing would truncate the target through either kind of link. The
      // download's own result is ignored above because this content must hold whether the CRC
      // matched or not.
      EXPECT_EQ(read_file(target), "precious") << hard;
      // exists() follows links, so a link left in place gets into this branch and reads as
      // "precious", failing the comparison. After the wrong CRC there is normally no file and the
      // branch is skipped.
      if (std::filesystem::exists(download_path())) {
        EXPECT_EQ(read_file(download_path()), "downloaded") << hard;
      }
      // Plants the link afresh for the next CRC, because the download has just replaced or removed
      // it.
      std::filesystem::remove(download_path());
      if (hard)
        std::filesystem::create_hard_link(target, download_path());
      else
        std::filesystem::create_symlink(target, download_path());
    }
  }
}

TEST_F(DownloadTest, KeptPartReplacedByAHardLinkIsNeverAppendedTo) {
  // Atomic because the handler increments it on the server's side. The count tells the first
  // answer, which is cut short, from the later ones.
  std::atomic<int> connection{0};
  RawServer server([&](int fd, StopToken) {
    const std::string request = fileherd::testing::read_request_head(fd);
    // The ETag matters as much as the missing half: it identifies the version the five bytes
    // belong to, which is what a later ranged request has to refer to.
    if (++connection == 1) {  // cut short after half the body
      fileherd::testing::send_all(
          fd, "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 10\r\n\r\n01234");
    } else if (request.find("Range: bytes=5-") != std::string::npos) {
      fileherd::testing::send_all(fd,
                                  "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: "
                                  "bytes 5-9/10\r\nContent-Length: 5\r\n\r\n56789");
    } else {
      fileherd::testing::send_all(
          fd, "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 10\r\n\r\n0123456789");
    }
  });
  GameFile file = record("/data/sound.bin", crc_of("0123456789"));
  file.uncompressed_size = 10;
  const PipelineContext context = context_for(server.base());
  ASSERT_FALSE(download_file(file, context, download_path(), {}, {}).ok());
  const std::string part = part_of(download_path());
  ASSERT_EQ(read_file(part), "01234");

  TempDir outside;
  const auto precious = outside.path() / "precious.bin";
  // The outside file holds the same five bytes as the partial, so neither size nor content gives
  // the swap away. Appending the remaining bytes would turn it into "0123456789".
  write_file(precious, "01234");
  // create_hard_link fails if the name exists, so the real partial goes first. Its side record is
  // left alone and still describes a download that can be resumed.
  std::filesystem::remove(part);
  std::filesystem::create_hard_link(precious, part);
  // Up to three attempts are allowed because the test does not prescribe how the download
  // recovers. It only requires that the outside file stays as it was and that the right file
  // arrives in the end.
  for (int attempt = 0; attempt < 3; ++attempt)
    if (download_file(file, context, download_path(), {}, {}).ok()) break;
  EXPECT_EQ(read_file(precious), "01234");
  EXPECT_EQ(read_file(download_path()), "0123456789");
}

TEST_F(DownloadTest, BodyCutShortLeavesAPartOfWhatArrivedThatResumesToTheRightFile) {
  // Several blocks, so the file's room is set aside before the first write and the cut falls
  // between blocks.
  std::string body(3 * 1024 * 1024 + 5, '\0');
  std::uint32_t x = 777;
  for (char& c : body) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  // 1048699 bytes out of 3145733, which leaves 2097034 for the second request. The extra 123 put
  // the cut inside a block and not on a mebibyte boundary.
  const std::size_t cut = 1024 * 1024 + 123;
  struct Case {
    bool damage_kept_bytes;
    bool sha256;                      // whether the record carries the file's SHA-256 too
    std::vector<std::string> ranges;  // the Range header of each request, "" for none
  };
  for (const Case& c : {
           // The kept bytes are hashed once and the rest as it arrives: one ranged request.
           Case{false, false, {"", "bytes=" + std::to_string(cut) + "-"}},
           // Kept bytes that are not what arrived fail the whole file's CRC: fetched whole again.
           Case{true, false, {"", "bytes=" + std::to_string(cut) + "-", ""}},
           // The SHA-256 covers the kept bytes and the rest alike.
           Case{false, true, {"", "bytes=" + std::to_string(cut) + "-"}},
           Case{true, true, {"", "bytes=" + std::to_string(cut) + "-", ""}},
       }) {
    // Declared before the server, whose handler captures both by reference, so they are destroyed
    // after it.
    std::mutex mutex;
    std::vector<std::string> ranges;
    RawServer server([&](int fd, StopToken) {
      const std::string request = fileherd::testing::read_request_head(fd);
      const auto at = request.find("Range: ");
      // "Range: " is 7 characters long, so the value starts at `at + 7` and runs to the end of the
      // line: "Range: bytes=5-" gives "bytes=5-".
      const std::string range =
          at == std::string::npos ? "" : request.substr(at + 7, request.find("\r\n", at) - at - 7);
      std::size_t requests = 0;
      {
        std::lock_guard lock(mutex);
        ranges.push_back(range);
        // The number is taken under the lock and used after it is released, so sending megabytes
        // does not hold up another request or the test.
        requests = ranges.size();
      }
      const std::string head = "ETag: \"v1\"\r\nContent-Length: ";
      if (requests == 1) {  // the whole length declared, a third of it sent
        fileherd::testing::send_all(
            fd, "HTTP/1.1 200 OK\r\n" + head + std::to_string(body.size()) + "\r\n\r\n");
        fileherd::testing::send_all(fd, std::string_view(body).substr(0, cut));
      } else if (!range.empty() && request.find("If-Range: \"v1\"") != std::string::npos) {
        // The remainder is given only to a request that names the ETag in If-Range, otherwise the
        // whole body follows with a 200. With the numbers above, the answer says "bytes
        // 1048699-3145732/3145733" and a Content-Length of 2097034. The end of a Content-Range is
        // inclusive, hence the size minus one.
        fileherd::testing::send_all(
            fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(cut) +
                    "-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                    "\r\n" + head + std::to_string(body.size() - cut) + "\r\n\r\n");
        fileherd::testing::send_all(fd, std::string_view(body).substr(cut));
      } else {
        fileherd::testing::send_all(
            fd, "HTTP/1.1 200 OK\r\n" + head + std::to_string(body.size()) + "\r\n\r\n" + body);
      }
    });
    GameFile file = record("/data/sound.bin", crc_of(body));
    file.uncompressed_size = static_cast<std::int64_t>(body.size());
    if (c.sha256) file.uncompressed_sha256 = platform::sha256::to_hex(platform::sha256::of(body));
    const PipelineContext context = context_for(server.base());
    // Clears the finished file of the previous case, so the later check that nothing is at the
    // download path means something. The partial folder lies beside the install directory and is
    // not affected.
    std::filesystem::remove_all(install() / "temp");

    auto first = download_file(file, context, download_path(), {}, {});
    ASSERT_FALSE(first.ok()) << c.damage_kept_bytes;
    EXPECT_EQ(first.error().message(), "Error while downloading a chunk");
    // The part is as long as what arrived, and holds no room beyond it: its size is where the
    // next attempt resumes, and a partial never looks complete.
    const std::string part = part_of(download_path());
    struct stat st {};
    ASSERT_EQ(::stat(part.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), cut);
    // st_blocks counts units of 512 bytes. The kept 1048699 bytes take up far less than the limit
    // of 2097034, whereas room still reserved for the whole body would take more than 3 million.
    EXPECT_LT(static_cast<std::size_t>(st.st_blocks) * 512, body.size() - cut);
    EXPECT_EQ(read_file(part), body.substr(0, cut));
    EXPECT_FALSE(std::filesystem::exists(download_path()));

    if (c.damage_kept_bytes) {
      std::string kept = read_file(part);
      // Flips one bit in the middle and leaves the length as it was. The partial still looks fit
      // to resume, so only a hash over the whole file, kept bytes included, can find the damage.
      kept[cut / 2] = static_cast<char>(kept[cut / 2] ^ 1);
      write_file(part, kept);
    }
    // One call has to be enough even for damaged bytes: it sends the ranged request, sees the hash
    // fail and fetches the whole file. That is why those cases list three requests for two calls.
    auto second = download_file(file, context, download_path(), {}, {});
    ASSERT_TRUE(second.ok()) << second.error().long_form();
    EXPECT_EQ(read_file(download_path()), body);
    EXPECT_FALSE(std::filesystem::exists(part));
    // Lets the server finish with its connections before the log is compared with the expected
    // requests.
    server.wait_idle();
    std::lock_guard lock(mutex);
    EXPECT_EQ(ranges, c.ranges) << c.damage_kept_bytes << c.sha256;
  }
}

// A record's SHA-256 is checked with its CRC, in the same pass: a file with the right CRC and
// other bytes fails, said as the SHA-256 mismatch it is. The field that counts follows the
// uncompress flag, as the CRC's does. A small body is hashed as it arrives, one of several blocks
// beside the transfer: both alike.
TEST_F(DownloadTest, Sha256OfTheRecordMustHoldBesideTheCrc) {
  const std::string small = "the published bytes of a game file";
  std::string big(3 * 1024 * 1024 + 11, '\0');
  // The pattern repeats every 251 bytes, a prime, so blocks whose size is a power of two do not
  // line up with it and differ from their neighbours. For i = 2 the byte is 262 % 251 = 11.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  serve_each({{"/small/data/sound.bin", small}, {"/big/data/sound.bin", big}});
  for (const auto& [path, body] :
       {std::pair<std::string, const std::string&>{"/small/data/sound.bin", small},
        std::pair<std::string, const std::string&>{"/big/data/sound.bin", big}}) {
    const std::string right = platform::sha256::to_hex(platform::sha256::of(body));
    std::string wrong = right;
    // Swaps one hex digit for another valid one. The value keeps the form of a SHA-256, so a
    // failure comes from comparing and not from parsing.
    wrong[10] = wrong[10] == '0' ? '1' : '0';
    struct Case {
      bool uncompress;
      std::optional<std::string> compressed_sha256, uncompressed_sha256;
      bool ok;
    };
    // A wrong value in the field that does not apply is ignored. In the last row the field that
    // applies is absent, and the download passes on its CRC alone: a SHA-256 is optional, where a
    // missing CRC is an error.
    for (const Case& c :
         {Case{false, std::nullopt, right, true}, Case{false, std::nullopt, wrong, false},
          Case{false, wrong, right, true}, Case{true, right, wrong, true},
          Case{true, wrong, right, false}, Case{true, std::nullopt, wrong, true}}) {
      GameFile file = record(path, crc_of(body));
      file.uncompress = c.uncompress;
      // Both CRC fields are right in every row, so the SHA-256 alone decides the outcome whichever
      // way the flag is set.
      file.compressed_crc32 = crc_of(body);
      if (c.compressed_sha256) file.compressed_sha256 = *c.compressed_sha256;
      if (c.uncompressed_sha256) file.uncompressed_sha256 = *c.uncompressed_sha256;
      const auto status = download_file(file, context_for(server_.base()), download_path(), {}, {});
      const std::string name =
          fmt::format("{} {} {} {}", path, c.uncompress, c.compressed_sha256.value_or("-"),
                      c.uncompressed_sha256.value_or("-"));
      ASSERT_EQ(status.ok(), c.ok) << name;
      if (!c.ok) {
        EXPECT_EQ(status.error().long_form(), "SHA-256 mismatch for downloaded file.") << name;
        // A row expected to fail follows one that succeeded on the same path, so this also shows
        // that the earlier file does not remain.
        EXPECT_FALSE(std::filesystem::exists(download_path())) << name;
      } else {
        EXPECT_EQ(read_file(download_path()), body) << name;
      }
    }
  }
}

// The Range header of each request a raw server saw, "" for none.
struct RangeLog {
  std::mutex mutex;
  std::vector<std::string> ranges;  // guarded by mutex

  // Returns the number of requests logged so far, this one included, so a handler can tell the
  // first request (1) from later ones without a counter of its own.
  std::size_t add(const std::string& request) {
    const auto at = request.find("Range: ");
    std::lock_guard lock(mutex);
    ranges.push_back(
        at == std::string::npos ? "" : request.substr(at + 7, request.find("\r\n", at) - at - 7));
    return ranges.size();
  }
  // A copy made under the lock, so it can be compared while the server is still running.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return ranges;
  }
};

// A 206 that does not continue the kept bytes is of no use: they go, and the same attempt asks
// for the whole file without a Range, instead of failing now and in every later run.
TEST_F(DownloadTest, UnusablePartialAnswersDropTheKeptBytesAndFetchTheWholeFile) {
  const std::string whole = "0123456789";
  struct Case {
    const char* name;
    std::string partial_answer;
  };
  // Each answer has status 206 but cannot be joined to the five kept bytes. The second, appended
  // blindly, would give the fifteen bytes "012340123456789", and the third wraps its pieces in
  // multipart headers that are not file content.
  for (const Case& c : {
           Case{"no Content-Range",
                "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\n56789"},
           Case{"another start",
                "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\n"
                "Content-Length: 10\r\n\r\n0123456789"},
           Case{"several ranges",
                "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; "
                "boundary=b\r\nContent-Length: 95\r\n\r\n--b\r\nContent-Range: bytes 5-9/10\r\n\r\n"
                "56789\r\n--b\r\nContent-Range: bytes 0-1/10\r\n\r\n01\r\n--b--\r\n"
                "                           "},
       }) {
    RangeLog log;
    RawServer server([&](int fd, StopToken) {
      const std::string request = fileherd::testing::read_request_head(fd);
      const std::size_t n = log.add(request);
      if (n == 1)  // half the body, then the connection breaks
        fileherd::testing::send_all(
            fd, "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 10\r\n\r\n01234");
      else if (request.find("Range: ") != std::string::npos)
        fileherd::testing::send_all(fd, c.partial_answer);
      else
        fileherd::testing::send_all(
            fd, "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 10\r\n\r\n" + whole);
    });
    GameFile file = record("/data/sound.bin", crc_of(whole));
    file.uncompressed_size = 10;
    const PipelineContext context = context_for(server.base());
    ASSERT_FALSE(download_file(file, context, download_path(), {}, {}).ok()) << c.name;
    // Establishes the starting point: without five kept bytes the second call would send no Range
    // and the answers under examination would never be served.
    ASSERT_EQ(read_file(part_of(download_path())), "01234") << c.name;

    auto status = download_file(file, context, download_path(), {}, {});
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().long_form();
    EXPECT_EQ(read_file(download_path()), whole) << c.name;
    EXPECT_FALSE(std::filesystem::exists(part_of(download_path()))) << c.name;
    server.wait_idle();
    // The first entry belongs to the interrupted call. The other two both come from the second
    // call, which asks for the rest, discards the answer and asks again for everything.
    EXPECT_EQ(log.seen(), (std::vector<std::string>{"", "bytes=5-", ""})) << c.name;
    std::filesystem::remove(download_path());
  }
}

// Whatever is where a partial should be and is not a regular file (a directory, a link, a FIFO)
// is removed, never followed, and the download starts from byte 0.
TEST_F(DownloadTest, NonRegularPartialIsRemovedAndTheDownloadStartsFromZero) {
  TempDir outside;
  write_file(outside.path() / "keep.bin", "01234");
  // The setup is a function because each case creates a different kind of object at the same path.
  // It runs after the parent folder is made and before the download.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
  };
  // The linked file holds the five bytes a genuine partial would, so following the link would look
  // like a valid resume and append to it. A FIFO has another danger: opening one for reading
  // blocks until a writer appears, so it must be recognised before it is opened.
  for (const Case& c : {
           Case{"a directory", [](const auto& part) { write_file(part / "inner", "01234"); }},
           Case{"a link to a file",
                [&](const auto& part) {
                  std::filesystem::create_symlink(outside.path() / "keep.bin", part);
                }},
           Case{"a FIFO", [](const auto& part) { ASSERT_EQ(::mkfifo(part.c_str(), 0666), 0); }},
       }) {
    RangeLog log;
    RawServer server([&](int fd, StopToken) {
      log.add(fileherd::testing::read_request_head(fd));
      fileherd::testing::send_all(
          fd, "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 10\r\n\r\n0123456789");
    });
    GameFile file = record("/data/sound.bin", crc_of("0123456789"));
    file.uncompressed_size = 10;
    const std::filesystem::path part = part_of(download_path());
    std::filesystem::create_directories(part.parent_path());
    c.plant(part);
    // A side record that would resume after the five bytes of whatever is there.
    write_file(part.string() + ".meta", side_record_of(file, "\"v1\""));
    auto status = download_file(file, context_for(server.base()), download_path(), {}, {});
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().long_form();
    EXPECT_EQ(read_file(download_path()), "0123456789") << c.name;
    EXPECT_EQ(read_file(outside.path() / "keep.bin"), "01234") << c.name;
    server.wait_idle();
    // One request without a Range: the planted object was discarded before the server was asked,
    // despite the matching side record.
    EXPECT_EQ(log.seen(), std::vector<std::string>{""}) << c.name;
    std::filesystem::remove(download_path());
  }
}

TEST_F(DownloadTest, LinkedDirectoryOnTheWayToTheDownloadPathIsRefused) {
  serve("downloaded");
  TempDir outside;
  PipelineContext context = context_for(server_.base());
  std::filesystem::create_directories(install());
  // The link is a directory in the middle of the path, not its last part. Creating the missing
  // "data" folder would already reach outside the install directory.
  std::filesystem::create_directory_symlink(outside.path(), install() / "temp");
  auto status = download_file(record("/data/sound.bin", crc_of("downloaded")), context,
                              download_path(), {}, {});
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(
      status.error().chain(),
      ElementsAre("Failed to create file download dir: " +
                      platform::text::debug(download_path().parent_path()),
                  "Symbolic link in the path: " + platform::text::debug(install() / "temp")));
  // Not even the "data" folder was created behind the link, so the path is checked before anything
  // is made along it.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

TEST_F(DownloadTest, SilenceBeforeTheHeadIsAFailedRequest) {
  // Reads the request and sends nothing at all. The cause is the same timeout as in the silence
  // between chunks, but without a response head it is reported as a failed request, with the URL,
  // and not as a missing chunk.
  RawServer server([](int fd, StopToken stop) {
    fileherd::testing::read_request_head(fd);
    fileherd::testing::sleep_unless_stopped(30s, stop);
  });
  auto status = download_file(record("/data/sound.bin", 0), context_for(server.base()),
                              download_path(), {}, {});
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().chain(),
              ElementsAre("Request failed: \"" + server.base() + "/1.2.3/data/sound.bin\"",
                          "Timeout was reached: no data received for 300ms"));
}

TEST_F(DownloadTest, ConnectionClosedMidBodyIsAChunkError) {
  RawServer server([](int fd, StopToken) {
    fileherd::testing::read_request_head(fd);
    // 13 of 1000 declared bytes are sent, and then the handler returns and the connection ends. An
    // early end is told from a finished body by the length alone.
    fileherd::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a little");
  });
  auto status = download_file(record("/data/sound.bin", 0), context_for(server.base()),
                              download_path(), {}, {});
  ASSERT_FALSE(status.ok());
  ASSERT_EQ(status.error().chain().size(), 2u);
  EXPECT_EQ(status.error().message(), "Error while downloading a chunk");
  EXPECT_THAT(status.error().chain()[1], StartsWith("Transferred a partial file"));
}

TEST_F(DownloadTest, LocalFailuresCarryTheSystemsDescription) {
  serve("some bytes");
  // A regular file in the place of a directory makes creating anything below it fail with ENOTDIR.
  // This also works when the tests run as root, where a permission would not stop the write.
  write_file(install() / "blocker", "a file where a directory should be");
  std::filesystem::create_directories(install() / "a_directory");
  struct Case {
    std::filesystem::path download_path;
    std::vector<std::string> chain;
  };
  const auto blocked = install() / "blocker" / "sub";
  // The two cases fail at different steps: the first while making the parent directory, the second
  // when the parent exists but the target is itself a directory.
  for (const auto& c : {
           Case{blocked / "x.bin",
                {"Failed to create file download dir: \"" + blocked.string() + "\"",
                 "Not a directory"}},
           Case{install() / "a_directory",
                {"Failed to create file to download. File \"" +
                     (install() / "a_directory").string() + "\"",
                 "Is a directory"}},
       }) {
    auto status = download_file(record("/x.bin", crc_of("some bytes")), context_for(server_.base()),
                                c.download_path, {}, {});
    ASSERT_FALSE(status.ok()) << c.download_path;
    EXPECT_EQ(status.error().chain(), c.chain) << c.download_path;
  }
}

// A small body and one written beside the transfer, by its own worker, alike.
TEST_F(DownloadTest, WriteFailureCarriesTheSystemsDescriptionAndLeavesNothing) {
  serve_each(
      {{"/small.bin", std::string(100000, 'x')}, {"/big.bin", std::string(5 * 1024 * 1024, 'y')}});
  for (const char* path : {"/small.bin", "/big.bin"}) {
    // A file-size limit makes the write fail the way a full disk does, without a full disk.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored, the write fails with EFBIG instead, which reads as "File too large".
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard one stays, so the process can raise the soft limit
    // again without privileges. 4096 bytes is below both bodies, and the limit covers the whole
    // process, including threads that write for the download.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto status =
        download_file(record(path, 0), context_for(server_.base()), download_path(), {}, {});
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    // Checked only after the limit and the signal handler are restored. A failing ASSERT returns
    // from the test at once and would otherwise leave later tests unable to write larger files.
    ASSERT_FALSE(status.ok()) << path;
    // The message names the download path the caller knows, even though the bytes are collected in
    // the partial folder.
    EXPECT_THAT(status.error().chain(), ElementsAre("Failed to write chunk into file: " +
                                                        platform::text::debug(download_path()),
                                                    "File too large"))
        << path;
    EXPECT_FALSE(std::filesystem::exists(download_path())) << path;
    EXPECT_FALSE(std::filesystem::exists(part_of(download_path()))) << path;
  }
}

TEST_F(DownloadTest, HttpsEndpointTrustedThroughTheConfiguredCaBundle) {
  TempDir certs;
  // Has to come first, because the server below is constructed from the certificate and key files
  // it writes.
  ASSERT_TRUE(fileherd::testing::make_test_certificates(certs.path()));
  HttpServer tls((certs.path() / "server.pem").string(), (certs.path() / "server.key").string());
  tls->Get("/1.2.3/data/sound.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("over tls", "application/octet-stream");
  });
  tls.start();
  PipelineContext context = context_for(tls.base());
  // The authority was generated for this test and is unknown to the system, so the client can
  // verify the server only through this bundle.
  context.transfer.ca_bundle = (certs.path() / "ca.pem").string();
  auto status = download_file(record("/data/sound.bin", crc_of("over tls")), context,
                              download_path(), {}, {});
  ASSERT_TRUE(status.ok()) << status.error().long_form();
  EXPECT_EQ(read_file(download_path()), "over tls");
}

// After a successful batch what is left of partial downloads goes: the partial folder and
// everything in it, and nothing else. Files named like the partials of other layouts are files
// of records (kept archives whose names end in ".part"), not leftovers; nothing is removed through
// a link, not even when the folder itself is one.
TEST(PartialDownloadsTest, LeftoversGoAndNothingElseNorThroughALink) {
  TempDir dir, outside;
  const auto folder = dir.path() / "live.partial";
  const auto temp = dir.path() / "live" / "temp";
  for (const char* name : {"0123456789abcdef", "0123456789abcdef.meta", "sub/deeper"})
    write_file(folder / name, "x");
  for (const char* name : {"data/a.bin.part", "data/a.bin.part.meta", "kept.zip"})
    write_file(temp / name, "x");
  write_file(outside.path() / "far.bin", "x");
  // The folder holds a link to a directory with a file in it. Clearing the folder must remove the
  // link itself and not descend into it.
  std::filesystem::create_directory_symlink(outside.path(), folder / "link");
  remove_partial_downloads(folder);
  // symlink_status looks at the name itself. Plain exists() follows links and would report a
  // dangling one as absent.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder)));
  for (const char* kept : {"data/a.bin.part", "data/a.bin.part.meta", "kept.zip"})
    EXPECT_TRUE(std::filesystem::exists(temp / kept)) << kept;
  EXPECT_TRUE(std::filesystem::exists(outside.path() / "far.bin"));

  // The folder is gone by now, so its name is free to be used for a link. The second call must
  // remove that link and leave the directory it points to as it is.
  std::filesystem::create_directory_symlink(outside.path(), folder);
  remove_partial_downloads(folder);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder)));
  EXPECT_TRUE(std::filesystem::exists(outside.path() / "far.bin"));
}

}  // namespace
}  // namespace fileherd

namespace fileherd {
namespace {

// A server answering 503 for a while: each attempt of the download reads the small error page to
// its end, so the job's connection serves the next attempt (over HTTPS: no new handshake), and
// every request names the program.
TEST_F(DownloadTest, ErrorAnswersKeepTheConnectionAndRequestsNameTheProgram) {
  const std::string body(5000, 'b');
  // The client's port identifies its connection: a new connection would normally come from another
  // port, so one distinct value across all requests means the connection was reused.
  std::set<int> ports;
  std::vector<std::string> agents;
  int answered = 0;
  // High enough that the server does not close the connection itself within the four requests,
  // which would look like the client failing to reuse it.
  server_->set_keep_alive_max_count(100);
  server_->Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ports.insert(req.remote_port);
    agents.push_back(req.get_header_value("User-Agent"));
    // The first three requests get the error and the fourth gets the body. The counter needs no
    // lock of its own, since the handler holds mutex_ throughout.
    if (++answered <= 3) {
      res.status = 503;
      res.set_header("Retry-After", "7");
      res.set_content("<html><body>Service Unavailable</body></html>", "text/html");
      return;
    }
    res.set_content(body, "application/octet-stream");
  });
  server_.start();
  // The job's transfer settings as the program builds them: its connections and its name.
  Tuning job;
  job.http_session = std::make_shared<platform::http::Session>();
  PipelineContext context = context_for(server_.base());
  // Replaces all the transfer settings context_for made, its short idle limit included, which is
  // why that is set again on the next line. The same context serves all four calls, so they share
  // the one session.
  context.transfer = transfer_options(job);
  context.transfer.idle_limit = 300ms;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto failed =
        download_file(record("/data/sound.bin", crc_of(body)), context, download_path(), {}, {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Failed to download file. Status: 503. File: \"" +
                                            server_.base() + "/1.2.3/data/sound.bin\"");
    // Retry-After travels as a detail on the error, found by its key and holding the number of
    // seconds, here 7. The search goes over all details, so others may be present in any order.
    bool asked = false;
    for (const auto& detail : failed.error().details())
      asked = asked || (detail.key == kRetryAfterDetail && detail.number == 7u);
    EXPECT_TRUE(asked) << "the wait the server asked for travels with the failure";
  }
  auto status =
      download_file(record("/data/sound.bin", crc_of(body)), context, download_path(), {}, {});
  ASSERT_TRUE(status.ok()) << status.error().long_form();
  EXPECT_EQ(read_file(download_path()), body);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(ports.size(), 1u);
  // An ASSERT, because agents[0] is read below and must exist. Four is the three refused attempts
  // plus the successful one, which also shows that a 503 is not repeated inside a single call.
  ASSERT_EQ(agents.size(), 4u);
  for (const std::string& agent : agents) EXPECT_EQ(agent, context.transfer.user_agent);
  EXPECT_THAT(agents[0], StartsWith("fileherd/"));
}

}  // namespace
}  // namespace fileherd
