#include "patch.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace fileherd {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 with `invalid_length` set to
// the length of the maximal ill-formed prefix (at least 1), which is replaced by one U+FFFD.
std::size_t sequence_length(std::string_view s, std::size_t& invalid_length) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t lead = byte(0);
  invalid_length = 1;
  if (lead < 0x80) return 1;
  std::size_t need;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return 0;
    std::uint8_t b = byte(i);
    std::uint8_t lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return 0;
    invalid_length = i + 1;
  }
  return need;
}

// The tool's output as text: invalid UTF-8 becomes U+FFFD, one per maximal ill-formed
// subsequence, as a lossy decoder does.
std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t invalid = 0;
    std::size_t n = sequence_length(bytes, invalid);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(invalid);
    }
  }
  return out;
}

}  // namespace

Status<> patch(const std::filesystem::path& tool, const std::filesystem::path& target_file,
               const std::filesystem::path& patch_file, const std::filesystem::path& output_file,
               platform::runtime::StopToken stop) {
  using platform::text::debug;
  LOG_DEBUG(kPatchLogTarget, "Patching file: {}, diff: {}, destination: {}", debug(target_file),
            debug(patch_file), debug(output_file));

  auto failed = [&] { return fmt::format("Failed to patch file: {}", debug(target_file)); };
  // "-f": the applier replaces whatever is at the output path.
  auto completed = platform::process::run(
      tool, {target_file.native(), patch_file.native(), output_file.native(), "-f"},
      std::move(stop));
  if (!completed) {
    return with_code(ErrorCode::FilePatchExecute, std::move(completed).error().context(failed()));
  }
  if (!completed->success()) {
    LOG_ERROR(kPatchLogTarget, "HDiffPatch :: stderr: {}", decode_lossy(completed->standard_error));
    return with_code(ErrorCode::FilePatchExecute, Error(failed()));
  }
  LOG_DEBUG(kPatchLogTarget, "HDiffPatch :: stdout: {}", decode_lossy(completed->standard_output));
  return Ok{};
}

}  // namespace fileherd
