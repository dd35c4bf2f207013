// Archives inflated while they download: the pipeline against a loopback server that can hold or
// cut the body at a chosen byte, with archives made by zip, 7-Zip and Python's zipfile. Whatever
// the stream does, the installed files must be those that extracting the downloaded archive
// from disk gives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>

#include "file.hpp"
#include "loopback_servers.hpp"
#include "partial_download.hpp"
#include "test_support.hpp"
#include "zip.hpp"

namespace fileherd {
namespace {

namespace fs = std::filesystem;
using fileherd::testing::read_file;
using fileherd::testing::write_file;

// Compressible text of `size` bytes: words of a small vocabulary in a pseudo-random order.
std::string text_of(std::size_t size, unsigned seed) {
  static const char* const kWords[] = {"quill", "mere", "lantern ", "harbour", "ember\n",
                                       "of ",   "the ", "archive",  "tide ",   "stone, "};
  std::mt19937 random(seed);
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) out += kWords[random() % 10];
  out.resize(size);
  return out;
}

std::string random_of(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Serves one archive at every path, from one connection at a time. The first response can be
// held at a byte (until released) or cut there (the connection closed); a request with a Range
// and the archive's validator gets the rest as a 206.
class ArchiveServer {
 public:
  enum class AtHold { Wait, Cut };

  explicit ArchiveServer(std::string body)
      : body_(std::move(body)),
        server_([this](int fd, platform::runtime::StopToken stop) { serve(fd, stop); }) {}

  void hold_first_at(std::size_t offset, AtHold what) {
    hold_at_ = offset;
    at_hold_ = what;
  }
  // Whether the held response has stopped at its byte.
  bool holding() const { return holding_.load(); }
  void release() { released_ = true; }
  std::string endpoint() const { return server_.base(); }
  std::vector<std::string> ranges() {
    std::lock_guard lock(mutex_);
    return ranges_;
  }

 private:
  void serve(int fd, platform::runtime::StopToken stop) {
    const std::string request = fileherd::testing::read_request_head(fd);
    std::size_t start = 0;
    std::string range;
    if (auto at = request.find("Range: bytes="); at != std::string::npos) {
      range = request.substr(at + 13, request.find("\r\n", at) - at - 13);
      if (request.find("If-Range: \"v1\"") != std::string::npos) start = std::stoul(range);
    }
    const bool first = requests_++ == 0;
    {
      std::lock_guard lock(mutex_);
      ranges_.push_back(range);
    }
    std::string head = start > 0
                           ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                 std::to_string(start) + "-" + std::to_string(body_.size() - 1) +
                                 "/" + std::to_string(body_.size()) + "\r\n"
                           : "HTTP/1.1 200 OK\r\n";
    head += "ETag: \"v1\"\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body_.size() - start) + "\r\n\r\n";
    fileherd::testing::send_all(fd, head);
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t at = start; at < body_.size() && !stop.stop_requested();) {
      std::size_t n = std::min(kPiece, body_.size() - at);
      if (first && hold_at_ && at < *hold_at_) n = std::min(n, *hold_at_ - at);
      fileherd::testing::send_all(fd, std::string_view(body_).substr(at, n));
      at += n;
      if (first && hold_at_ && at == *hold_at_) {
        holding_ = true;
        if (at_hold_ == AtHold::Cut) return;
        // Until released, or until the client gives up on the silence and goes.
        while (!released_ && !stop.stop_requested())
          if (fileherd::testing::wait_for_peer_close(fd, std::chrono::milliseconds(5), stop)) {
            holding_ = false;
            return;
          }
        holding_ = false;
      }
    }
  }

  const std::string body_;
  std::optional<std::size_t> hold_at_;  // set before the first request
  AtHold at_hold_ = AtHold::Wait;
  std::atomic<bool> holding_{false};
  std::atomic<bool> released_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::vector<std::string> ranges_;      // guarded by mutex_: each request's Range, "" for none
  fileherd::testing::RawServer server_;  // last: stops before what its script uses goes
};

// Every file, link and directory below `root`: relative path -> kind, mode and content.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(item.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) what += ":" + read_file(item.path());
    out[fs::relative(item.path(), root).string()] = what;
  }
  return out;
}

class ZipStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    source_ = root_ / "source";
    context_.install_directory = root_ / "client";
    context_.temp_directory = root_ / "client/temp";
    context_.partial_directory = root_ / "client.partial";
    context_.retry_base_delay = std::chrono::milliseconds(1);
    // The entries: a large text first, a small file, a directory, a random tail long enough to
    // keep the first entries' bytes well before the end of the archive.
    entries_ = {{"a.txt", text_of(4 << 20, 1)},
                {"b.txt", "a small entry\n"},
                {"d/", ""},
                {"z.txt", random_of(2 << 20, 2)}};
    for (const auto& [name, data] : entries_) {
      if (name.back() == '/')
        fs::create_directories(source_ / name);
      else
        write_file(source_ / name, data);
    }
  }

  // The archive made by `tool` from the entries, with `lie` applied to its second entry.
  std::string make_archive(const std::string& tool, const std::string& lie = "") {
    std::string command = std::string(FILEHERD_SOURCE_DIR) +
                          "/files_manager/tests/tools/make-zip " + tool + " '" +
                          (root_ / "out.zip").string() + "' '" + source_.string() + "'";
    for (const auto& [name, data] : entries_) command += " '" + name + "'";
    if (!lie.empty()) command += " --lie " + lie;
    EXPECT_TRUE(fileherd::testing::run_shell(command)) << command;
    return read_file(root_ / "out.zip");
  }

  GameFile record_of(const std::string& archive) {
    GameFile f;
    f.path = "/data/pack.zip";
    f.destination = "/data/pack";
    f.uncompress = true;
    f.compressed_crc32 = fileherd::testing::crc_of(archive);
    f.compressed_size = static_cast<std::int64_t>(archive.size());
    std::int64_t unpacked = 0;
    for (const auto& entry : entries_) unpacked += static_cast<std::int64_t>(entry.second.size());
    f.uncompressed_size = unpacked;
    return f;
  }

  // What extracting `archive` from disk gives, in a directory of its own.
  std::map<std::string, std::string> extracted_from_disk(const std::string& archive,
                                                         std::string* error = nullptr) {
    const fs::path file = root_ / "reference.zip", out = root_ / "reference" / "data";
    write_file(file, archive);
    auto extracted = unzip_file(file, out, std::nullopt);
    if (error) *error = extracted ? "" : extracted.error().long_form();
    return tree_of(root_ / "reference");
  }

  // The staging folder of the record's download, in the partial folder.
  fs::path staging() const {
    const std::string name = partial_name(context_.temp_directory / "data" / "pack.zip");
    return context_.partial_directory / name.substr(0, 2) / (name + ".unzip");
  }

  // Installed: everything below the install directory but its temporary directory.
  std::map<std::string, std::string> installed() const {
    auto tree = tree_of(context_.install_directory);
    std::erase_if(tree, [](const auto& item) { return item.first.starts_with("temp"); });
    return tree;
  }

  // Every ".unzip" folder left in the partial folder.
  int staging_left() const {
    int n = 0;
    if (fs::exists(context_.partial_directory))
      for (const auto& item : fs::recursive_directory_iterator(context_.partial_directory))
        n += item.path().extension() == ".unzip";
    return n;
  }

  fileherd::testing::TempDir dir_;
  fs::path root_, source_;
  std::vector<std::pair<std::string, std::string>> entries_;
  PipelineContext context_;
};

// Whether `condition` holds within ten seconds.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// The largest file in the staging folder: its size, and its inode.
std::pair<std::uintmax_t, ino_t> largest_staged_file(const fs::path& folder) {
  std::pair<std::uintmax_t, ino_t> largest{0, 0};
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    struct stat st {};
    if (::lstat(item.path().c_str(), &st) == 0 &&
        static_cast<std::uintmax_t>(st.st_size) > largest.first)
      largest = {static_cast<std::uintmax_t>(st.st_size), st.st_ino};
  }
  return largest;
}

std::uintmax_t largest_staged(const fs::path& folder) { return largest_staged_file(folder).first; }

TEST_F(ZipStreamTest, EntriesAreInflatedWhileTheArchiveArrivesAndPlacedOnceItIsChecked) {
  for (const std::string tool :
       {"python-deflate", "python-zip64", "python-stored", "python-bzip2", "python-lzma", "zip",
        "7z-Copy", "7z-Deflate", "7z-Deflate64", "7z-BZip2", "7z-LZMA", "7z-XZ"}) {
    SCOPED_TRACE(tool);
    fs::remove_all(context_.install_directory);
    fs::remove_all(root_ / "reference");
    const std::string archive = make_archive(tool);
    const auto expected = extracted_from_disk(archive);
    ASSERT_FALSE(expected.empty());
    // Held in the random tail: the large entry's compressed bytes are all on their way, the
    // archive is not complete.
    ArchiveServer server(archive);
    server.hold_first_at(archive.size() - (1 << 20), ArchiveServer::AtHold::Wait);
    context_.files_address = server.endpoint() + "/1.1";
    const GameFile record = record_of(archive);

    std::optional<Result<GameFile>> result;
    auto job = platform::runtime::spawn([&](platform::runtime::StopToken stop) {
      result.emplace(install(record, context_, {}, stop));
    });
    ASSERT_TRUE(eventually([&] { return server.holding(); }));
    // The large entry is inflated in full while the last MiB of the archive has not come...
    EXPECT_TRUE(eventually([&] { return largest_staged(staging()) == entries_[0].second.size(); }))
        << largest_staged(staging());
    // ...and nothing is in the install tree before the whole archive is checked.
    EXPECT_FALSE(fs::exists(context_.install_directory / "data/a.txt"));
    const ino_t staged = largest_staged_file(staging()).second;
    server.release();
    ASSERT_FALSE(job.join());
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->error().debug();
    EXPECT_EQ(installed(), expected);
    // The file in place is the one inflated on the way, moved, not written again.
    struct stat st {};
    ASSERT_EQ(::stat((context_.install_directory / "data/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, staged);
    EXPECT_EQ(staging_left(), 0);
    EXPECT_EQ(server.ranges(), std::vector<std::string>{""});
  }
}

TEST_F(ZipStreamTest, ArchivesTheStreamCannotFollowGiveTheFilesExtractionFromDiskGives) {
  struct Case {
    std::string tool, lie;
  };
  for (const auto& [tool, lie] : {Case{"zip-pipe", ""}, Case{"python-unseekable", ""},
                                  Case{"zip-stub", ""}, Case{"python-deflate", "name"},
                                  Case{"python-deflate", "crc"}, Case{"python-deflate", "size"},
                                  Case{"python-deflate", "csize"}, Case{"python-stored", "csize"},
                                  Case{"7z-Deflate", "method"}, Case{"python-deflate", "hidden"}}) {
    SCOPED_TRACE(tool + " " + lie);
    fs::remove_all(context_.install_directory);
    fs::remove_all(root_ / "reference");
    const std::string archive = make_archive(tool, lie);
    std::string error;
    const auto expected = extracted_from_disk(archive, &error);
    ASSERT_EQ(error, "");
    ArchiveServer server(archive);
    context_.files_address = server.endpoint() + "/1.1";
    auto result = install(record_of(archive), context_, {}, {});
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(installed(), expected);
    EXPECT_EQ(staging_left(), 0);
  }
}

TEST_F(ZipStreamTest, ACentralDirectoryThatLiesFailsAsExtractionFromDiskFails) {
  // The local headers are right and the central directory says another CRC: the stream's files
  // agree with the local headers only, and the failure is the one extraction from disk reports.
  std::string archive = make_archive("python-deflate");
  const std::size_t central = archive.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  archive[central + 16] = static_cast<char>(archive[central + 16] ^ 0x55);
  std::string error;
  extracted_from_disk(archive, &error);
  ASSERT_EQ(error, "CRC mismatch for extracted file.");
  ArchiveServer server(archive);
  context_.files_address = server.endpoint() + "/1.1";
  auto result = install(record_of(archive), context_, {}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::FileInstallUnzip);
  EXPECT_EQ(result.error().error.long_form(), error);
  for (const char* name : {"a.txt", "b.txt", "z.txt"})
    EXPECT_FALSE(fs::exists(context_.install_directory / "data" / name)) << name;
  EXPECT_EQ(staging_left(), 0);
}

TEST_F(ZipStreamTest, BodyCutOrStalledMidEntryResumesAndGivesTheSameFiles) {
  struct Case {
    std::string name;
    ArchiveServer::AtHold what;
  };
  for (const auto& [name, what] :
       {Case{"cut", ArchiveServer::AtHold::Cut},
        Case{"stalled past the idle limit", ArchiveServer::AtHold::Wait}}) {
    SCOPED_TRACE(name);
    fs::remove_all(context_.install_directory);
    fs::remove_all(context_.partial_directory);
    fs::remove_all(root_ / "reference");
    const std::string archive = make_archive("python-deflate");
    const auto expected = extracted_from_disk(archive);
    // In the middle of the large entry's data.
    const std::size_t middle = archive.size() / 3;
    ArchiveServer server(archive);
    server.hold_first_at(middle, what);
    context_.files_address = server.endpoint() + "/1.1";
    context_.transfer.idle_limit =
        std::chrono::milliseconds(what == ArchiveServer::AtHold::Wait ? 1500 : 120'000);
    std::optional<Result<GameFile>> result;
    auto job = platform::runtime::spawn([&](platform::runtime::StopToken stop) {
      result.emplace(process(record_of(archive), context_, {}, stop));
    });
    ASSERT_TRUE(eventually([&] { return server.holding(); }));
    if (what == ArchiveServer::AtHold::Wait) {
      // Stalled mid-entry: what has arrived of the entry is being inflated already.
      EXPECT_TRUE(eventually([&] { return largest_staged(staging()) > 0; }));
      EXPECT_LT(largest_staged(staging()), entries_[0].second.size());
    }
    // The attempt fails at the cut or the idle limit and the next one resumes from the kept
    // bytes: inflated from disk, as a resumed download always is.
    ASSERT_FALSE(job.join());
    server.release();
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->error().debug();
    EXPECT_EQ(installed(), expected);
    EXPECT_EQ(staging_left(), 0);
    const auto ranges = server.ranges();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[1], std::to_string(middle) + "-");
  }
}

}  // namespace
}  // namespace fileherd
