// patch_file: one patch record applied to its installed target with the external tool, checked and
// moved into place.
#include <string>
#include <string_view>

#include "crc.hpp"
#include "file.hpp"
#include "patch.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace fileherd {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) { return platform::text::debug(path); }

bool has_metadata(const fs::path& path) { return platform::fs::stat(path).ok(); }

}  // namespace

Status<> patch_file(const GameFile& file, const PipelineContext& context,
                    platform::runtime::StopToken stop) {
  if (!file.target) {
    return with_code(ErrorCode::FilePatch,
                     Error(fmt::format("Not a Patch file. File: {}",
                                       platform::text::debug(std::string_view(file.destination)))));
  }
  const auto places = places_of(file, context.install_directory, context.temp_directory);
  if (!places) {
    return with_code(ErrorCode::FilePatch,
                     Error(fmt::format("Unsafe path in manifest. File: {}",
                                       platform::text::debug(std::string_view(file.destination)))));
  }
  // The patch file is where install left it (moved there, or extracted from the patch archive):
  // this record's destination in the temporary directory. The tool writes the result beside it.
  const fs::path& patch_path = places->destination;
  const fs::path& output_path = places->patch_output;
  // The installed old file, at the place its own record installs to.
  const fs::path& target_path = places->patch_target;

  if (!has_metadata(patch_path)) {
    return with_code(
        ErrorCode::FilePatchExists,
        Error(fmt::format("Patch file does not exist. Patch file: {}", quoted(patch_path))));
  }
  if (!has_metadata(target_path)) {
    return with_code(
        ErrorCode::FilePatchExists,
        Error(fmt::format("Target file does not exist. Target file: {}", quoted(target_path))));
  }

  // Every removal and rename below the install directory resolves beneath it, never through a
  // link on the way.
  auto tree = platform::fs::Tree::open(context.install_directory);
  if (!tree)
    return with_code(ErrorCode::FilePatch,
                     std::move(tree).error().context(fmt::format(
                         "Patch file does not exist. Patch file: {}", quoted(patch_path))));
  // The tool opens its output path as it finds it: a link planted there would have it write
  // through. What is there goes first (a patch without extension is its own output and stays).
  if (output_path != patch_path) (void)tree->unlink(output_path);
  auto patched = patch(context.patch_tool, target_path, patch_path, output_path, std::move(stop));
  if (!patched) return std::move(patched).error();

  if (!file.target->uncompressed_crc32) {
    return with_code(
        ErrorCode::FilePatchCrcMissing,
        Error(fmt::format("Missing CRC of downloaded file. File: {}", quoted(target_path))));
  }
  // The output is complete: its data starts for the disk now, while it is read for its CRC (the
  // one read of a file we did not write ourselves), rather than only when the rename over the old
  // file makes ext4 flush it and the manifest's fsync at the end waits for that. The strong hash,
  // when the record has one, says it is the published file and not merely one with its CRC.
  platform::fs::start_writeback(output_path);
  // Nothing the tool started is left to write into the output (run has ended its group and its
  // adopted orphans). The check reads the output from one descriptor, opened beneath the install
  // directory, and the name is moved only while it still names the file that was read. A
  // mismatch makes the pipeline fall back to the full file and remove the output.
  auto crc_mismatch = [&] {
    return with_code(
        ErrorCode::FilePatchCrc,
        Error(fmt::format("CRC mismatch of patched file. File: {}", quoted(output_path))));
  };
  auto output = open_beneath(*tree, output_path);
  if (!output) return crc_mismatch();
  const auto crc = crc_of_open(output->get());
  if (!crc || !crc_matches(*crc, *file.target->uncompressed_crc32)) return crc_mismatch();
  if (file.target->uncompressed_sha256 &&
      !sha256_matches_open(output->get(), *file.target->uncompressed_sha256))
    return with_code(
        ErrorCode::FilePatchCrc,
        Error(fmt::format("SHA-256 mismatch of patched file. File: {}", quoted(output_path))));
  if (!still_names(*tree, output_path, output->get())) return crc_mismatch();

  // The patched file takes the mode its record gives it, as a downloaded one does: the tool
  // writes its output with the system's default, which would cost an executable its bits.
  if (const auto mode = record_mode(*file.target)) {
    if (auto set = set_file_mode(*tree, output_path, *mode); !set)
      return with_code(
          ErrorCode::FilePatchMove,
          std::move(set).error().context(fmt::format(
              "Failed to set file permissions. file: {}, mode: {}", quoted(output_path), *mode)));
  }

  if (auto moved = tree->rename(output_path, target_path); !moved) {
    return with_code(ErrorCode::FilePatchMove, std::move(moved).error().context(fmt::format(
                                                   "Failed to move patched file. From: {}. To: {}",
                                                   quoted(output_path), quoted(target_path))));
  }

  // A plain unlink: a patch file that is already gone is worth a warning.
  if (auto removed = tree->unlink(patch_path); !removed) {
    LOG_WARN(kFileLogTarget, "Failed to remove downloaded patch file: {}. Error {}",
             quoted(patch_path), platform::text::os_error_debug(removed.error().os_error()));
  }
  return Ok{};
}

}  // namespace fileherd
