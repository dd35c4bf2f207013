// The names a release may carry, and which names meet on a case-insensitive disk.
#include "names.hpp"

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "platform/text.hpp"

namespace fileherd::publish {

std::optional<std::string> name_problem(std::string_view relative) {
  if (!platform::text::is_valid_utf8(relative)) return "the name is not UTF-8 text";
  if (relative.size() > kPathMax) return fmt::format("the path is longer than {} bytes", kPathMax);
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view part =
        relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..")
      return "the path has an empty, \".\" or \"..\" component";
    if (part.size() + kLongestSuffix > kNameMax)
      return fmt::format("a component is longer than {} bytes", kNameMax - kLongestSuffix);
    for (std::size_t i = 0; i < part.size(); ++i) {
      const auto c = static_cast<unsigned char>(part[i]);
      if (c == '\\') return "the name holds a backslash";
      if (c < 0x20 || c == 0x7F) return "the name holds a control character";
      // The C1 controls, U+0080 to U+009F, are controls as much as the C0 ones.
      if (c == 0xC2 && i + 1 < part.size() && static_cast<unsigned char>(part[i + 1]) <= 0x9F)
        return "the name holds a control character";
      // fileherd puts a record's path into the address as it is; a server decodes "%20" into
      // another name and answers 400 to a "%" that starts no escape.
      if (c == '%') return "the name holds a \"%\", which the endpoint would decode";
    }
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

std::string folded(std::string_view relative) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(relative.data(), static_cast<std::int32_t>(relative.size())));
  text.foldCase();
  if (U_SUCCESS(status)) {
    icu::UnicodeString normal = nfd->normalize(text, status);
    if (U_SUCCESS(status)) text = normal;
  }
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string_view without_leading_slashes(std::string_view path) {
  const std::size_t first = path.find_first_not_of('/');
  return first == std::string_view::npos ? std::string_view() : path.substr(first);
}

}  // namespace fileherd::publish
