// The record side of GameFile: action names and the text (debug) form shown in log lines.
#include <string>

#include <fmt/format.h>

#include "file.hpp"
#include "platform/text.hpp"

namespace fileherd {
namespace {

std::string optional_number(const std::optional<std::int64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? "Some(" + platform::text::debug(std::string_view(*value)) + ")" : std::string("None");
}

}  // namespace

std::string_view action_name(Action action) {
  switch (action) {
    case Action::Install: return "Install";
    case Action::Nochange: return "Nochange";
    case Action::Patch: return "Patch";
    case Action::Delete: return "Delete";
  }
  return "Install";
}

std::string_view action_json(Action action) {
  switch (action) {
    case Action::Install: return "install";
    case Action::Nochange: return "nochange";
    case Action::Patch: return "patch";
    case Action::Delete: return "delete";
  }
  return "install";
}

std::string GameFile::debug() const {
  return fmt::format(
      "GameFile {{ action: {}, path: {}, destination: {}, uncompress: {}, uncompressed_crc32: {}, "
      "uncompressed_size: {}, os: {}, compressed_crc32: {}, compressed_size: {}, target: {} }}",
      action_name(action), platform::text::debug(std::string_view(path)),
      platform::text::debug(std::string_view(destination)),
      uncompress, optional_number(uncompressed_crc32), optional_number(uncompressed_size),
      optional_text(os), optional_number(compressed_crc32), optional_number(compressed_size),
      target ? "Some(" + target->debug() + ")" : std::string("None"));
}

}  // namespace fileherd
