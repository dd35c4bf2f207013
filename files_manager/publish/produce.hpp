// Turning one file or one bundle of the build folder into what the endpoint serves: the file
// itself or a ZIP archive of it, written into the staging folder, and its manifest record.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "failure.hpp"
#include "platform/runtime.hpp"
#include "records/game_file.hpp"
#include "scan.hpp"

namespace fileherd::publish {

using records::Action;
using records::GameFile;

// A file saves enough as an archive when the archive is at most this share of its size.
inline constexpr double kArchiveShare = 0.9;
// A file whose sample (platform/deflate's sample_file) deflates to more than this share of its
// bytes is not deflated at all: it is copied as it is, or stored in its archive. The sample's
// blocks deflate alone, a little worse than the whole file does, so a file near kArchiveShare
// still gets its whole deflate and the exact rule.
inline constexpr double kSampleStoreShare = 0.97;

struct Produced {
  GameFile record;
  std::string sha256;   // of the file's content; empty for a bundle
  bool reused = false;  // taken over from an earlier version
};

// The same file as published by an earlier version, which may be reused instead of compressed
// again when its content hash matches.
struct Reusable {
  GameFile record;
  std::string sha256;
  std::filesystem::path published;  // the earlier version's file on disk
};

// What produce_file and produce_bundle have read of the build, for the progress records; shared
// by every worker.
struct ReadCounters {
  std::atomic<std::uint64_t> read{0};    // bytes of the build, each counted once however often read
  std::atomic<std::uint64_t> hashed{0};  // read to compare with an earlier version's file
  std::atomic<std::uint64_t> zipped{0};  // read into an archive
};

struct ProduceOptions {
  bool force_zip64 = false;
  ReadCounters* counters = nullptr;  // none: nothing is counted
  // Checked between blocks: a requested stop ends the file with Interrupted.
  platform::runtime::StopToken stop = {};
  // A reused file is hard-linked to the earlier version's instead of cloned or copied (see
  // ReuseMode::Link).
  bool link_reused = false;
};

// The mode a file installs with, in its archive entry and in its record (`mode`) alike: 0755
// when the build gives it any execute bit, else 0644. The other bits are the release's, not the
// builder's (a private or group-writable file in a build says nothing about the players' copy).
// A bundle's record has none: its entries carry their own.
std::uint16_t installed_mode(const Seen& seen);

// The failure of a build file that is not as the scan saw it, or changed while it was read
// (BuildDirectory).
Failure changed_while_read(const std::string& relative);

// The endpoint path of a source file published as an archive ("/<relative>.zip") or as is.
std::string archive_path_of(const std::string& relative);
std::string plain_path_of(const std::string& relative);

// Publishes `file` below `staging`: as "<relative>.zip" (one deflated entry, extracted into the
// destination's folder) when that saves at least a tenth of its bytes or the file is an
// executable (an archive is how a fileherd that reads no record mode learns one), else as a
// copy. A large file whose sample does not shrink (kSampleStoreShare) is copied, or stored in its
// archive, without being deflated first. The record carries installed_mode. With `reuse` whose hash
// equals the file's, the earlier published file is placed (cloned or copied, or hard-linked with
// `options.link_reused`) and its record kept.
// Failures: BuildDirectory for a file that cannot be read or changes while it is read, Write for
// the staging folder.
Step<Produced> produce_file(const std::filesystem::path& build, const SourceFile& file,
                            const std::filesystem::path& staging, const Reusable* reuse,
                            const ProduceOptions& options);

// Publishes a bundle as one archive that keeps its folders, modes and links, extracted into the
// bundle's parent folder. Its record has no uncompressed CRC: fileherd keeps the archive and
// checks the unpacked tree against it. The macOS client bundle "QLMClient.app" travels as
// "QLMClientOSX.zip" beside it, so that fileherd removes the old bundle before unpacking.
Step<Produced> produce_bundle(const std::filesystem::path& build, const Bundle& bundle,
                              const std::filesystem::path& staging, const ProduceOptions& options);

// Record paths of a bundle: {path, destination}.
std::pair<std::string, std::string> bundle_paths_of(const std::string& relative);

}  // namespace fileherd::publish
