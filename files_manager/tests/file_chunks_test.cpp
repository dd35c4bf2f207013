// Files built from a chunk store on a loopback server: only the chunks the installed file lacks
// come over the network, damaged ones are fetched again, and every failure falls back to the
// full file.
#include "file_chunks.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>

#include "file.hpp"
#include "loopback_servers.hpp"
#include "platform/chunker.hpp"
#include "platform/log.hpp"
#include "platform/minisign.hpp"
#include "platform/sha256.hpp"
#include "platform/zstd_frame.hpp"
#include "records/chunk_index.hpp"
#include "test_keys.hpp"
#include "test_support.hpp"

namespace fileherd {
namespace {

namespace fs = std::filesystem;
namespace chunker = platform::chunker;
namespace sha256 = platform::sha256;
namespace minisign = platform::minisign;
using fileherd::testing::KeyPair;
using fileherd::testing::make_key;
using fileherd::testing::read_file;
using fileherd::testing::write_file;

// Serves a map of bodies; counts the requests of each path; answers 503 where told.
class StoreServer {
 public:
  StoreServer() {
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++hits_[req.path];
      if (unavailable_.count(req.path)) {
        res.status = 503;
        return;
      }
      auto it = bodies_.find(req.path);
      if (it == bodies_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server_.start();
  }
  std::string endpoint() const { return server_.base(); }
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[path] = std::move(body);
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    bodies_.erase(path);
  }
  void unavailable(const std::string& path, bool down) {
    std::lock_guard lock(mutex_);
    if (down)
      unavailable_.insert(path);
    else
      unavailable_.erase(path);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }
  // The requests of paths that begin with `prefix`.
  int hits_below(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [path, count] : hits_)
      if (path.rfind(prefix, 0) == 0) n += count;
    return n;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;  // guarded by mutex_
  std::set<std::string> unavailable_;          // guarded by mutex_
  std::map<std::string, int> hits_;            // guarded by mutex_
  fileherd::testing::HttpServer server_;       // last: stops before the maps go
};

// Bytes that compress poorly, the same for the same seed.
std::string noise(std::uint32_t seed, std::size_t size) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

std::string chunk_path(const sha256::Digest& digest) {
  return "/" + records::chunk_store_path(digest);
}

// Public: the cases of a table spoil the store through the fixture.
class ChunkBuildTest : public ::testing::Test {
 public:
  static constexpr std::string_view kDestination = "/PackFiles/a.pak";

  void SetUp() override {
    root_ = dir_.path();
    config_.game_files_endpoint = server_.endpoint();
    config_.game_version = "1.1";
    config_.game_directory = root_.string();
    config_.game_client_variant = "client";
    config_.install_directory = root_ / "client";
    config_.temp_directory = root_ / "client/temp";
    config_.partial_directory = root_ / "client.partial";
    config_.tuning.retry_base_delay = std::chrono::milliseconds(1);
  }

  // Publishes `content` as the plain file at kDestination and as chunks with an index; the
  // record that describes it.
  // Publishes the chunks of `files` (destination → content) and the index of `version`; the
  // manifests' key that names it.
  records::ChunkStoreRef publish_index(const std::string& version,
                                       const std::map<std::string, std::string>& files) {
    records::ChunkIndex index;
    index.version = version;
    index.chunking = params_;
    for (const auto& [destination, content] : files) {
      records::ChunkedFile entry{destination, content.size(), sha256::of(content), {}};
      std::size_t offset = 0;
      for (std::size_t length : chunker::chunk_lengths(
               std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
               params_)) {
        const std::string_view bytes = std::string_view(content).substr(offset, length);
        offset += length;
        const sha256::Digest digest = sha256::of(bytes);
        entry.chunks.push_back({digest, static_cast<std::uint32_t>(length)});
        server_.put(chunk_path(digest), platform::zstd_frame::compress(bytes, 3));
      }
      if (destination == kDestination) chunks_ = entry.chunks;
      index.files.push_back(std::move(entry));
    }
    const std::string frame =
        platform::zstd_frame::compress(records::chunk_index_to_json(index), 3);
    server_.put("/" + version + "/Chunks.json.zst", frame);
    last_index_ = frame;
    return records::ChunkStoreRef{"/Chunks.json.zst", static_cast<std::int64_t>(frame.size()),
                                  sha256::to_hex(sha256::of(frame)), false};
  }

  // Publishes `content` as the plain file at kDestination of 1.1 and as chunks with an index;
  // the record that describes it.
  GameFile publish(const std::string& content) {
    GameFile file;
    file.path = std::string(kDestination);
    file.destination = std::string(kDestination);
    file.uncompressed_crc32 = fileherd::testing::crc_of(content);
    file.uncompressed_size = static_cast<std::int64_t>(content.size());
    file.uncompressed_sha256 = sha256::to_hex(sha256::of(content));
    file.compressed_sha256 = file.uncompressed_sha256;
    server_.put("/1.1" + std::string(kDestination), content);
    ref_ = publish_index("1.1", {{std::string(kDestination), content}});
    return file;
  }

  // The job's context: an update from 1.0 (whose index is installed_ref_, when it has one), a
  // repair of 1.1, or a fresh install.
  enum class Job : std::uint8_t { Update, Repair, Install };
  PipelineContext context(Job job = Job::Update, const std::vector<GameFile>& batch = {}) {
    PipelineContext context = pipeline_context(config_);
    records::RemoteManifest target, installed;
    target.version = "1.1";
    target.chunks = ref_;
    installed.version = "1.0";
    installed.chunks = installed_ref_;
    const records::RemoteManifest* on_disk = job == Job::Repair                       ? &target
                                             : job == Job::Install || !installed_ref_ ? nullptr
                                                                                      : &installed;
    context.chunks = chunk_store_for(config_, target, on_disk, job == Job::Repair ? "1.1" : "1.0",
                                     context.transfer, batch);
    return context;
  }

  void install_old(std::string_view content) {
    write_file(config_.install_directory / std::string(kDestination).substr(1), content);
  }
  std::string installed() {
    return read_file(config_.install_directory / std::string(kDestination).substr(1));
  }

  // The chunks of the published file that `local` does not hold, cut the same way.
  std::set<sha256::Digest> lacking(const std::string& local) {
    std::set<sha256::Digest> held;
    std::size_t offset = 0;
    for (std::size_t length : chunker::chunk_lengths(
             std::span(reinterpret_cast<const std::uint8_t*>(local.data()), local.size()),
             params_)) {
      held.insert(sha256::of(std::string_view(local).substr(offset, length)));
      offset += length;
    }
    std::set<sha256::Digest> out;
    for (const records::ChunkRef& chunk : chunks_)
      if (!held.count(chunk.sha256)) out.insert(chunk.sha256);
    return out;
  }

  // The bytes of the published file's chunks (every place they stand) that `digests` names.
  std::uint64_t bytes_of(const std::set<sha256::Digest>& digests) const {
    std::uint64_t sum = 0;
    for (const records::ChunkRef& chunk : chunks_)
      if (digests.count(chunk.sha256)) sum += chunk.length;
    return sum;
  }

  // The chunks that earlier runs kept.
  void forget_partials() { fs::remove_all(pipeline_context(config_).partial_directory); }

  Processed run(const GameFile& file) {
    return process_reported(file, context(), ProgressCallback(), {});
  }

  // The compressed index as served, for signatures.
  std::string index_frame() { return last_index_; }

  StoreServer server_;
  fileherd::testing::TempDir dir_;
  fs::path root_;
  Config config_;
  chunker::Params params_ = chunker::params_for_average(4096);
  records::ChunkStoreRef ref_;
  std::optional<records::ChunkStoreRef> installed_ref_;  // the installed version 1.0's index
  std::vector<records::ChunkRef> chunks_;
  std::string last_index_;
};

TEST_F(ChunkBuildTest, UpdateAndRepairFetchOnlyTheChunksTheInstalledFileLacks) {
  const std::string old_content = noise(1, 400'000);
  std::string new_content = old_content;
  new_content.insert(150'000, noise(2, 5'000));  // shifts every later byte
  new_content.replace(380'000, 100, noise(3, 100));
  struct Case {
    std::string name, local;
  };
  std::string damaged = new_content;
  damaged.replace(200'000, 4096, std::string(4096, 'x'));
  for (const Case& c : {Case{"update", old_content}, Case{"repair", damaged}}) {
    SCOPED_TRACE(c.name);
    forget_partials();
    // The installed version's index is there, but a file whose own copy holds most of it does
    // not need it: what an edit made is seldom in other files.
    installed_ref_ = publish_index("1.0", {{std::string(kDestination), old_content}});
    const GameFile file = publish(new_content);
    install_old(c.local);
    const std::set<sha256::Digest> missing = lacking(c.local);
    ASSERT_FALSE(missing.empty());
    ASSERT_LT(missing.size() * 4, chunks_.size());
    const int chunks_before = server_.hits_below("/chunks/");

    platform::log::Capture capture(platform::log::Level::Warn);
    auto processed = run(file);
    ASSERT_TRUE(processed.result.ok()) << processed.result.error().debug();
    EXPECT_EQ(installed(), new_content);
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_EQ(server_.hits("/1.1" + std::string(kDestination)), 0);
    EXPECT_EQ(server_.hits("/1.0/Chunks.json.zst"), 0);
    EXPECT_EQ(server_.hits_below("/chunks/") - chunks_before, static_cast<int>(missing.size()));
    for (const sha256::Digest& digest : missing) EXPECT_GE(server_.hits(chunk_path(digest)), 1);
    // What came over the network is the missing chunks' frames, far less than the file.
    EXPECT_GT(processed.report.bytes_transferred, 0u);
    EXPECT_LT(processed.report.bytes_transferred, new_content.size() / 4);
    EXPECT_EQ(processed.report.outcome, FileOutcome::Installed);
    // Every byte not fetched came from the installed copy.
    EXPECT_EQ(processed.report.bytes_reused, new_content.size() - bytes_of(missing));
    EXPECT_EQ(processed.report.bytes_resumed, 0u);
  }
}

// A file whose bytes the previous version kept in another file (a pack renamed, assets moved
// between packs) is built from that file, found by the installed version's index.
TEST_F(ChunkBuildTest, ChunksOfOtherInstalledFilesServeByTheInstalledVersionsIndex) {
  const std::string old_pack = noise(1, 300'000);
  std::string new_content = old_pack;
  new_content.insert(100'000, noise(2, 3'000));
  write_file(config_.install_directory / "PackFiles/old.pak", old_pack);
  installed_ref_ = publish_index("1.0", {{"/PackFiles/old.pak", old_pack}});
  const GameFile file = publish(new_content);  // nothing installed at its destination
  const std::set<sha256::Digest> missing = lacking(old_pack);
  const int chunks_before = server_.hits_below("/chunks/");

  platform::log::Capture capture(platform::log::Level::Warn);
  auto processed = run(file);
  ASSERT_TRUE(processed.result.ok()) << processed.result.error().debug();
  EXPECT_EQ(installed(), new_content);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(server_.hits("/1.1" + std::string(kDestination)), 0);
  EXPECT_EQ(server_.hits("/1.0/Chunks.json.zst"), 1);
  EXPECT_EQ(server_.hits_below("/chunks/") - chunks_before, static_cast<int>(missing.size()));
  EXPECT_LT(processed.report.bytes_transferred, new_content.size() / 4);
  EXPECT_EQ(processed.report.bytes_reused, new_content.size() - bytes_of(missing));

  // Changed since its index was made, the other file serves no more: the chunks it should have
  // held are fetched.
  fs::remove(config_.install_directory / std::string(kDestination).substr(1));
  forget_partials();
  write_file(config_.install_directory / "PackFiles/old.pak", noise(9, 300'000));
  auto again = run(file);
  ASSERT_TRUE(again.result.ok()) << again.result.error().debug();
  EXPECT_EQ(installed(), new_content);
  EXPECT_EQ(server_.hits("/1.1" + std::string(kDestination)), 0);
}

TEST_F(ChunkBuildTest, EveryFailureFallsBackToTheFullFile) {
  const std::string old_content = noise(1, 200'000);
  std::string new_content = old_content;
  new_content.insert(100'000, noise(2, 3'000));
  struct Case {
    std::string name;
    std::function<void(ChunkBuildTest&)> spoil;
    std::string warning;
  };
  const std::string chunk_warning =
      "Failed to build from chunks - fallback to full install, file: ";
  const std::string index_warning =
      "Failed to fetch chunk index - fallback to full install, error: ";
  const std::vector<Case> cases = {
      {"a chunk with other bytes",
       [](ChunkBuildTest& t) {
         for (const auto& digest : t.lacking(t.installed()))
           t.server_.put(chunk_path(digest), platform::zstd_frame::compress("other bytes", 3));
       },
       chunk_warning},
      {"an empty chunk",
       [](ChunkBuildTest& t) {
         for (const auto& digest : t.lacking(t.installed())) t.server_.put(chunk_path(digest), "");
       },
       chunk_warning},
      {"an index other than the manifest names",
       [](ChunkBuildTest& t) { t.ref_.index_sha256 = std::string(64, '0'); }, index_warning},
      {"an index that is not there",
       [](ChunkBuildTest& t) { t.server_.unavailable("/1.1/Chunks.json.zst", true); },
       index_warning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_partials();
    const GameFile file = publish(new_content);
    install_old(old_content);
    c.spoil(*this);
    const int full_before = server_.hits("/1.1" + std::string(kDestination));
    platform::log::Capture capture(platform::log::Level::Warn);
    auto processed = run(file);
    ASSERT_TRUE(processed.result.ok()) << processed.result.error().debug();
    EXPECT_EQ(installed(), new_content);
    EXPECT_EQ(server_.hits("/1.1" + std::string(kDestination)) - full_before, 1);
    const auto lines = capture.messages();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].substr(0, c.warning.size()), c.warning);
    server_.unavailable("/1.1/Chunks.json.zst", false);
  }
}

TEST_F(ChunkBuildTest, ChunksFetchedByAFailedAttemptAreNotFetchedAgain) {
  const std::string old_content = noise(1, 200'000);
  std::string new_content = old_content;
  new_content.insert(20'000, noise(2, 3'000));
  new_content.insert(150'000, noise(3, 3'000));
  const GameFile file = publish(new_content);
  install_old(old_content);
  const std::set<sha256::Digest> missing = lacking(old_content);
  ASSERT_GE(missing.size(), 2u);
  // One chunk and the full file cannot be had: every attempt fails.
  const std::string down = chunk_path(*missing.begin());
  server_.unavailable(down, true);
  server_.unavailable("/1.1" + std::string(kDestination), true);
  {
    platform::log::Capture capture(platform::log::Level::Warn);
    config_.tuning.retry_base_delay = std::chrono::nanoseconds(0);
    auto processed = run(file);
    ASSERT_FALSE(processed.result.ok());
  }
  EXPECT_EQ(installed(), old_content);
  server_.unavailable(down, false);
  server_.unavailable("/1.1" + std::string(kDestination), false);
  auto processed = run(file);
  ASSERT_TRUE(processed.result.ok()) << processed.result.error().debug();
  EXPECT_EQ(installed(), new_content);
  // The chunks that came in the failed run were kept in the partial folder.
  for (const sha256::Digest& digest : missing)
    if (chunk_path(digest) != down) {
      EXPECT_EQ(server_.hits(chunk_path(digest)), 1);
    }
  EXPECT_EQ(server_.hits(down), 7);  // six failed attempts, then the one that served
  // What the failed run kept counts as resumed, what the old file held as reused.
  EXPECT_EQ(processed.report.bytes_resumed, bytes_of(missing) - bytes_of({*missing.begin()}));
  EXPECT_EQ(processed.report.bytes_reused, new_content.size() - bytes_of(missing));
}

// The verified manifest names the index by its size and SHA-256: an index without a signature
// serves on that word; a signature that is there must hold for the version, and one that cannot
// be fetched might have been one that fails.
TEST_F(ChunkBuildTest, ATrustedKeyAcceptsAnUnsignedIndexButNoFailingSignature) {
  const std::string old_content = noise(1, 200'000);
  std::string new_content = old_content;
  new_content.insert(100'000, noise(2, 3'000));
  const KeyPair key = make_key(), other = make_key();
  config_.trusted_public_key = key.public_key;
  enum class Served : std::uint8_t { Signature, NotFound, Unavailable, Garbage };
  struct Case {
    std::string name;
    Served served;
    const KeyPair* signer;
    std::string comment;
    bool built;
  };
  for (const Case& c :
       {Case{"signed for its folder", Served::Signature, &key, "version:1.1", true},
        Case{"no signature (404)", Served::NotFound, nullptr, "", true},
        Case{"another key", Served::Signature, &other, "version:1.1", false},
        Case{"another version", Served::Signature, &key, "version:1.0", false},
        Case{"signature unavailable (503)", Served::Unavailable, nullptr, "", false},
        Case{"not a signature", Served::Garbage, nullptr, "", false}}) {
    SCOPED_TRACE(c.name);
    forget_partials();
    const GameFile file = publish(new_content);
    install_old(old_content);
    const std::string signature = "/1.1/Chunks.json.zst.minisig";
    server_.remove(signature);
    if (c.served == Served::Signature)
      server_.put(signature, *minisign::sign(c.signer->secret, index_frame(), c.comment));
    if (c.served == Served::Garbage) server_.put(signature, "untrusted comment: no\nnot one\n");
    server_.unavailable(signature, c.served == Served::Unavailable);
    const int full_before = server_.hits("/1.1" + std::string(kDestination));
    const int signature_before = server_.hits(signature);
    platform::log::Capture capture(platform::log::Level::Warn);
    auto processed = run(file);
    ASSERT_TRUE(processed.result.ok()) << processed.result.error().debug();
    EXPECT_EQ(installed(), new_content);
    EXPECT_EQ(server_.hits(signature) - signature_before, 1);
    EXPECT_EQ(server_.hits("/1.1" + std::string(kDestination)) - full_before, c.built ? 0 : 1);
    EXPECT_EQ(capture.messages().size(), c.built ? 0u : 1u);
    EXPECT_EQ(processed.report.bytes_reused.has_value(), c.built);
    server_.unavailable(signature, false);
  }
}

TEST_F(ChunkBuildTest, NothingInstalledMeansTheFullDownloadAndNoIndex) {
  const GameFile file = publish(noise(1, 100'000));
  auto processed = run(file);
  ASSERT_TRUE(processed.result.ok()) << processed.result.error().debug();
  EXPECT_EQ(server_.hits("/1.1/Chunks.json.zst"), 0);
  EXPECT_EQ(server_.hits_below("/chunks/"), 0);
  EXPECT_EQ(server_.hits("/1.1" + std::string(kDestination)), 1);
}

// A copy at the file's place that holds hardly any of its chunks was made anew (an executable
// rebuilt, which may keep a header):
// other installed files seldom hold it either, so the installed version's index is not fetched
// for it, and it is downloaded whole without a Warn line.
TEST_F(ChunkBuildTest, ACopyMadeAnewIsDownloadedWithoutTheInstalledVersionsIndex) {
  const std::string content = noise(1, 300'000);
  installed_ref_ = publish_index("1.0", {{"/PackFiles/other.pak", noise(3, 300'000)}});
  const GameFile file = publish(content);
  struct Case {
    std::string name, local;
  };
  for (const Case& c :
       {Case{"nothing of it", noise(2, 300'000)},
        Case{"its first 20,000 bytes", content.substr(0, 20'000) + noise(2, 280'000)}}) {
    SCOPED_TRACE(c.name);
    forget_partials();
    install_old(c.local);
    const std::set<sha256::Digest> missing = lacking(c.local);
    const int full_before = server_.hits("/1.1" + std::string(kDestination));
    const int chunks_before = server_.hits_below("/chunks/");
    const int index_before = server_.hits("/1.1/Chunks.json.zst");
    platform::log::Capture capture(platform::log::Level::Warn);
    auto processed = run(file);
    ASSERT_TRUE(processed.result.ok()) << processed.result.error().debug();
    EXPECT_EQ(installed(), content);
    EXPECT_TRUE(capture.messages().empty()) << ::testing::PrintToString(capture.messages());
    EXPECT_EQ(server_.hits("/1.0/Chunks.json.zst"), 0);
    // Only its chunks could tell what the copy holds; whatever it holds is used.
    EXPECT_EQ(server_.hits("/1.1/Chunks.json.zst") - index_before, 1);
    const bool some = missing.size() < chunks_.size();
    EXPECT_EQ(server_.hits_below("/chunks/") - chunks_before,
              some ? static_cast<int>(missing.size()) : 0);
    EXPECT_EQ(server_.hits("/1.1" + std::string(kDestination)) - full_before, some ? 0 : 1);
  }
}

// A repair whose local copy cannot serve (missing, or too short to hold a quarter of the file)
// decides so from the disk alone: the plain download, as on an endpoint without a store, with no
// request for the index and no Warn line. A copy of the right length can only be judged by its
// chunks, so the index is fetched for it, and a copy that holds none is then downloaded whole,
// also without a Warn line.
TEST_F(ChunkBuildTest, ARepairThatTheLocalCopyCannotServeFetchesNoIndex) {
  const std::string content = noise(1, 400'000);
  struct Case {
    std::string name;
    std::optional<std::string> local;  // none: nothing at the destination
    int index_requests;
  };
  for (const Case& c : {Case{"missing", std::nullopt, 0}, Case{"empty", std::string(), 0},
                        Case{"a tenth of it", content.substr(0, 40'000), 0},
                        Case{"its length, other bytes", noise(7, 400'000), 1}}) {
    SCOPED_TRACE(c.name);
    forget_partials();
    fs::remove(config_.install_directory / std::string(kDestination).substr(1));
    const GameFile file = publish(content);
    if (c.local) install_old(*c.local);
    const int index_before = server_.hits("/1.1/Chunks.json.zst");
    const int chunks_before = server_.hits_below("/chunks/");
    const int full_before = server_.hits("/1.1" + std::string(kDestination));
    platform::log::Capture capture(platform::log::Level::Warn);
    auto processed = process_reported(file, context(Job::Repair), ProgressCallback(), {});
    ASSERT_TRUE(processed.result.ok()) << processed.result.error().debug();
    EXPECT_EQ(installed(), content);
    EXPECT_TRUE(capture.messages().empty()) << ::testing::PrintToString(capture.messages());
    EXPECT_EQ(server_.hits("/1.1/Chunks.json.zst") - index_before, c.index_requests);
    EXPECT_EQ(server_.hits_below("/chunks/"), chunks_before);
    EXPECT_EQ(server_.hits("/1.1" + std::string(kDestination)) - full_before, 1);
    EXPECT_EQ(processed.report.bytes_reused, std::nullopt);
  }
}

// In a repair, a missing file's chunks are looked for in the other installed files only once the
// job holds the index for another file: then the search costs nothing, and a file that another
// one repeats is built from it.
TEST_F(ChunkBuildTest, ARepairLooksInOtherFilesOnlyWithTheIndexInHand) {
  const std::string content = noise(1, 300'000);
  std::string damaged = content;
  damaged.replace(100'000, 4096, std::string(4096, 'x'));
  const std::string copy = "/PackFiles/copy.pak";
  ref_ = publish_index("1.1", {{std::string(kDestination), content}, {copy, content}});
  for (const auto& name : {std::string(kDestination), copy}) server_.put("/1.1" + name, content);
  GameFile file;
  file.path = file.destination = std::string(kDestination);
  file.uncompressed_crc32 = fileherd::testing::crc_of(content);
  file.uncompressed_size = static_cast<std::int64_t>(content.size());
  file.uncompressed_sha256 = sha256::to_hex(sha256::of(content));
  GameFile copy_file = file;
  copy_file.path = copy_file.destination = copy;

  {
    // Alone, the missing copy is the plain download.
    auto processed = process_reported(copy_file, context(Job::Repair), ProgressCallback(), {});
    ASSERT_TRUE(processed.result.ok()) << processed.result.error().debug();
    EXPECT_EQ(server_.hits("/1.1/Chunks.json.zst"), 0);
    EXPECT_EQ(server_.hits("/1.1" + copy), 1);
  }
  fs::remove(config_.install_directory / copy.substr(1));
  install_old(damaged);
  const PipelineContext job = context(Job::Repair);
  auto repaired = process_reported(file, job, ProgressCallback(), {});
  ASSERT_TRUE(repaired.result.ok()) << repaired.result.error().debug();
  EXPECT_EQ(server_.hits("/1.1/Chunks.json.zst"), 1);
  const int chunks_before = server_.hits_below("/chunks/");
  auto processed = process_reported(copy_file, job, ProgressCallback(), {});
  ASSERT_TRUE(processed.result.ok()) << processed.result.error().debug();
  EXPECT_EQ(read_file(config_.install_directory / copy.substr(1)), content);
  EXPECT_EQ(server_.hits("/1.1/Chunks.json.zst"), 1);
  EXPECT_EQ(server_.hits("/1.1" + copy), 1);  // the first, lone repair's
  EXPECT_EQ(server_.hits_below("/chunks/"), chunks_before);
  // The damaged file's repair fetched some chunks for this job; the rest the other file held.
  EXPECT_EQ(processed.report.bytes_transferred, 0u);
  EXPECT_EQ(processed.report.bytes_reused, content.size() - bytes_of(lacking(damaged)));
}

// A chunks-only endpoint keeps no full files: a fresh install is built from fetched chunks, and
// one that fails keeps what came for the next run, which fetches only the rest.
TEST_F(ChunkBuildTest, AFreshInstallFromAChunksOnlyEndpointComesFromChunksAndResumes) {
  std::string content = noise(1, 300'000);
  content += content.substr(0, 50'000);  // a chunk that repeats is fetched once
  const GameFile file = publish(content);
  server_.remove("/1.1" + std::string(kDestination));
  ref_.only = true;
  std::set<sha256::Digest> all;
  for (const records::ChunkRef& chunk : chunks_) all.insert(chunk.sha256);
  ASSERT_LT(all.size(), chunks_.size());
  const std::string down = chunk_path(*all.begin());
  server_.unavailable(down, true);
  config_.tuning.retry_base_delay = std::chrono::nanoseconds(0);
  {
    platform::log::Capture capture(platform::log::Level::Warn);
    auto failed = process_reported(file, context(Job::Install), ProgressCallback(), {});
    ASSERT_FALSE(failed.result.ok());
  }
  EXPECT_FALSE(fs::exists(config_.install_directory / std::string(kDestination).substr(1)));
  const int chunks_before = server_.hits_below("/chunks/");
  server_.unavailable(down, false);

  platform::log::Capture capture(platform::log::Level::Warn);
  auto processed = process_reported(file, context(Job::Install), ProgressCallback(), {});
  ASSERT_TRUE(processed.result.ok()) << processed.result.error().debug();
  EXPECT_EQ(installed(), content);
  EXPECT_TRUE(capture.messages().empty()) << ::testing::PrintToString(capture.messages());
  // The second run asked for the chunk that failed alone.
  EXPECT_EQ(server_.hits_below("/chunks/") - chunks_before, 1);
  for (const sha256::Digest& digest : all) EXPECT_GE(server_.hits(chunk_path(digest)), 1);
  // The failed run's six attempts each asked for the full file after the chunks failed.
  EXPECT_EQ(server_.hits("/1.1" + std::string(kDestination)), 6);
  EXPECT_EQ(processed.report.bytes_reused, 0u);
  EXPECT_EQ(processed.report.bytes_resumed, content.size() - bytes_of({*all.begin()}));
}

// A fresh install from a chunks-only endpoint starts with no install directory at all: the first
// file built makes it, as a download does, instead of failing over to the download that is not
// there and waiting for a retry.
TEST_F(ChunkBuildTest, AFreshInstallFromAChunksOnlyEndpointMakesTheInstallDirectory) {
  const std::string content = noise(4, 200'000);
  const GameFile file = publish(content);
  server_.remove("/1.1" + std::string(kDestination));
  ref_.only = true;
  ASSERT_FALSE(fs::exists(config_.install_directory));
  platform::log::Capture capture(platform::log::Level::Warn);
  auto processed = process_reported(file, context(Job::Install), ProgressCallback(), {});
  ASSERT_TRUE(processed.result.ok()) << processed.result.error().debug();
  EXPECT_EQ(installed(), content);
  EXPECT_TRUE(capture.messages().empty()) << ::testing::PrintToString(capture.messages());
  EXPECT_EQ(server_.hits("/1.1" + std::string(kDestination)), 0);
  EXPECT_EQ(processed.report.attempts, 1);
}

// Fetched chunks leave the partial folder as soon as no file of the batch still needs them, so an
// install from chunks alone does not hold its files twice on disk.
TEST_F(ChunkBuildTest, AChunkLeavesThePartialFolderWithTheLastFileThatListsIt) {
  const std::string a = noise(1, 200'000);
  const std::string b = a.substr(0, 100'000) + noise(2, 100'000);
  const std::string other = "/PackFiles/b.pak";
  ref_ = publish_index("1.1", {{std::string(kDestination), a}, {other, b}});
  ref_.only = true;
  auto record = [](const std::string& destination, const std::string& content) {
    GameFile file;
    file.path = file.destination = destination;
    file.uncompressed_crc32 = fileherd::testing::crc_of(content);
    file.uncompressed_size = static_cast<std::int64_t>(content.size());
    file.uncompressed_sha256 = sha256::to_hex(sha256::of(content));
    return file;
  };
  const std::vector<GameFile> batch = {record(std::string(kDestination), a), record(other, b)};
  auto digests = [this](const std::string& content) {
    std::set<std::string> out;
    std::size_t offset = 0;
    for (std::size_t length : chunker::chunk_lengths(
             std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
             params_)) {
      out.insert(sha256::to_hex(sha256::of(std::string_view(content).substr(offset, length))));
      offset += length;
    }
    return out;
  };
  const fs::path folder = pipeline_context(config_).partial_directory / "chunks";
  auto kept = [&folder] {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
      names.insert(item.path().filename().string());
    return names;
  };
  std::set<std::string> shared;
  for (const std::string& digest : digests(a))
    if (digests(b).count(digest)) shared.insert(digest);
  ASSERT_FALSE(shared.empty());

  const PipelineContext job = context(Job::Install, batch);
  auto first = process_reported(batch[0], job, ProgressCallback(), {});
  ASSERT_TRUE(first.result.ok()) << first.result.error().debug();
  EXPECT_EQ(kept(), shared);  // what the other file still lists
  const int chunks_before = server_.hits_below("/chunks/");
  auto second = process_reported(batch[1], job, ProgressCallback(), {});
  ASSERT_TRUE(second.result.ok()) << second.result.error().debug();
  EXPECT_EQ(read_file(config_.install_directory / other.substr(1)), b);
  EXPECT_EQ(server_.hits_below("/chunks/") - chunks_before,
            static_cast<int>(digests(b).size() - shared.size()));
  EXPECT_TRUE(kept().empty()) << ::testing::PrintToString(kept());
}

}  // namespace
}  // namespace fileherd
