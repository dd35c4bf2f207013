// The GameFile record: its names, text form and JSON form.
#include "records/game_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

#include "platform/sha256.hpp"
#include "platform/text.hpp"

namespace fileherd::records {
namespace {

namespace json = platform::json;

// Turns game file records into JSON and debug text and back, and derives from a record its sizes,
// its pairing names and whether its hashes cover its downloads. Reading passes one JSON reader
// through small field helpers. Each helper records a bad value as a failure in the reader and
// returns a placeholder, so a record counts only once the reader is known not to have failed.
// Reading, writing and debug text recurse into a patch record's nested `target`. The path helpers
// build on one another and return views into the caller's text, except the one that returns a
// string.
constexpr std::array<std::string_view, 13> kGameFileFields = {"action",
                                                              "path",
                                                              "destination",
                                                              "uncompress",
                                                              "uncompressed_crc32",
                                                              "uncompressed_size",
                                                              "os",
                                                              "compressed_crc32",
                                                              "compressed_size",
                                                              "target",
                                                              "compressed_sha256",
                                                              "uncompressed_sha256",
                                                              "mode"};
constexpr std::size_t kGameFileRequired = 4;  // action, path, destination, uncompress
// The array form holds the ten fields it always had; the strong hashes and the mode are named
// keys only.
constexpr std::size_t kGameFileArrayFields = 10;

// action_from_json searches this list, so an action left out of it would still be written by
// write_game_file but refused when read back.
constexpr std::array<Action, 4> kActions = {Action::Install, Action::Nochange, Action::Patch,
                                            Action::Delete};

// The variant names are spelled out in the message, apart from action_json, so a change to the
// spellings there has to be repeated here.
std::string unknown_variant(std::string_view text) {
  return fmt::format(
      "unknown variant `{}`, expected one of `install`, `nochange`, `patch`, `delete`", text);
}

// Compares against action_json's own output, so the reader and the writer share one spelling. The
// match is exact: "Install" with a capital finds nothing.
std::optional<Action> action_from_json(std::string_view text) {
  for (Action a : kActions) {
    if (action_json(a) == text) return a;
  }
  return std::nullopt;
}

// "install", or the one-key object form {"install": null}.
Action read_action(json::Reader& r) {
  // Peeking picks between the two forms without consuming anything. Whatever is returned after a
  // failure is only a placeholder, because the failure stays in the reader.
  const int c = r.peek();
  if (c == '"') {
    const std::string_view text = r.read_string_view();
    if (r.failed()) return Action::Install;
    auto action = action_from_json(text);
    if (!action) r.fail(unknown_variant(text));
    return action.value_or(Action::Install);
  }
  if (c != '{') {
    r.invalid_type("enum Action");
    return Action::Install;
  }
  if (!r.begin_object()) return Action::Install;
  const std::string_view text = r.read_string_view("variant identifier");
  if (r.failed()) return Action::Install;
  // The name is resolved before the reader moves on to the colon, so the view into its text is not
  // used after a later read.
  auto action = action_from_json(text);
  if (!action) {
    r.fail(unknown_variant(text));
    return Action::Install;
  }
  if (!r.colon()) return Action::Install;
  r.read_null("unit");
  if (r.failed()) return Action::Install;
  // Only "}" may follow the null, so {"install": null, "patch": null} fails here. Text that ends
  // at this point gets its own message, apart from that for a wrong character.
  const int close = r.peek();
  if (close == json::Reader::kEnd) {
    r.fail_peek("EOF while parsing an object");
  } else if (close != '}') {
    r.fail("expected `}`");
  } else {
    r.end_object();
  }
  return *action;
}

// Null becomes an absent value, which stays distinct from 0. The number is not checked for its
// sign here; assembled_size and download_size deal with negative sizes.
std::optional<std::int64_t> read_optional_i64(json::Reader& r) {
  if (r.take_null()) return std::nullopt;
  return r.read_i64();
}

// A SHA-256 field: null, or 64 lower-case hexadecimal digits.
Sha256Text read_optional_sha256(json::Reader& r) {
  if (r.take_null()) return std::nullopt;
  const std::string_view text = r.read_string_view();
  if (r.failed()) return std::nullopt;
  // `parse` is used rather than the constructor because this text is outside input: a bad one must
  // become a reader error with a position, not an exception. The empty string is refused here too,
  // although the constructor takes it as absent.
  auto field = Sha256Text::parse(text);
  if (!field) {
    r.fail(fmt::format("invalid value: string {}, expected 64 lower-case hexadecimal digits",
                       platform::text::debug(text)));
    return std::nullopt;
  }
  return *field;
}

// A mode field: null, or an integer of the permission bits (0 to 07777).
std::optional<std::uint16_t> read_optional_mode(json::Reader& r) {
  if (r.take_null()) return std::nullopt;
  const std::int64_t value = r.read_i64();
  if (r.failed()) return std::nullopt;
  // The range is checked on the 64-bit value, before narrowing: 65536 cast to 16 bits would become
  // 0 and pass as a valid mode. JSON carries the number in decimal, so the mode 0755 arrives as
  // 493.
  if (value < 0 || value > kModeBits) {
    r.fail(
        fmt::format("invalid value: integer `{}`, expected permission bits from 0 to 4095", value));
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

void append_optional(std::string& out, const std::optional<std::int64_t>& value) {
  if (value) {
    out += fmt::format("Some({})", *value);
  } else {
    out += "None";
  }
}

}  // namespace

namespace {

// Each byte's value as a hexadecimal digit of a SHA-256 text (lower case only), else 0x10.
constexpr std::array<std::uint8_t, 256> kNibbles = [] {
  std::array<std::uint8_t, 256> table{};
  for (auto& value : table) value = 0x10;
  for (int c = '0'; c <= '9'; ++c)
    table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c)
    table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return table;
}();

}  // namespace

// Each pair of digits makes one byte: "a3" gives high 10 and low 3, hence 0xa3. The length check
// comes first because the loop reads 64 characters without looking at the size again.
std::optional<Sha256Text> Sha256Text::parse(std::string_view text) noexcept {
  if (text.size() != 64) return std::nullopt;
  Digest digest{};
  // One pass without a branch per digit: a byte that is no digit sets bit 4 of `bad`.
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const std::uint8_t high = kNibbles[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t low = kNibbles[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= high | low;
    // A marked `high` shifts out of the byte and a marked `low` is masked, so an invalid text
    // leaves a meaningless digest here. It never gets out, because `bad` is tested before the
    // digest is used.
    digest[i] = static_cast<std::uint8_t>(high << 4 | (low & 0xF));
  }
  if (bad & 0x10) return std::nullopt;
  return Sha256Text(digest);
}

// The empty text returns early and leaves the members at their defaults, which is the absent
// state. Other text has to get through `parse`.
Sha256Text::Sha256Text(std::string_view text) {
  if (text.empty()) return;
  auto field = parse(text);
  if (!field) throw std::invalid_argument("not a SHA-256 text: " + platform::text::debug(text));
  *this = *field;
}

std::string Sha256Text::hex() const {
  if (!present_) return {};
  return platform::sha256::to_hex(digest_);
}

// An absent field equals no text, not even the empty one that hex() gives for it. Text that does
// not parse, such as the same digits in upper case, compares unequal rather than throwing.
bool operator==(const Sha256Text& a, std::string_view text) noexcept {
  if (!a.present_) return false;
  auto other = Sha256Text::parse(text);
  return other && other->digest_ == a.digest_;
}

std::string_view action_name(Action action) {
  switch (action) {
    case Action::Install:
      return "Install";
    case Action::Nochange:
      return "Nochange";
    case Action::Patch:
      return "Patch";
    case Action::Delete:
      return "Delete";
  }
  // Reached only by an enum value outside the four names; such a value is shown as an install.
  return "Install";
}

std::string_view action_json(Action action) {
  switch (action) {
    case Action::Install:
      return "install";
    case Action::Nochange:
      return "nochange";
    case Action::Patch:
      return "patch";
    case Action::Delete:
      return "delete";
  }
  return "install";
}

// The nested target is printed in full by recursion. The strong hashes and the mode do not appear,
// so two records that differ only in those give the same text.
std::string GameFile::debug() const {
  std::string out = "GameFile { action: ";
  out += action_name(action);
  out += ", path: ";
  out += platform::text::debug(path.view());
  out += ", destination: ";
  out += platform::text::debug(destination.view());
  out += ", uncompress: ";
  out += uncompress ? "true" : "false";
  out += ", uncompressed_crc32: ";
  append_optional(out, uncompressed_crc32);
  out += ", uncompressed_size: ";
  append_optional(out, uncompressed_size);
  out += ", os: ";
  out += os ? "Some(" + platform::text::debug(os->view()) + ")" : std::string("None");
  out += ", compressed_crc32: ";
  append_optional(out, compressed_crc32);
  out += ", compressed_size: ";
  append_optional(out, compressed_size);
  out += ", target: ";
  out += target ? "Some(" + target->debug() + ")" : std::string("None");
  out += " }";
  return out;
}

GameFile read_game_file(json::Reader& r) {
  GameFile file;
  read_record(
      r, "GameFile", kGameFileFields, kGameFileRequired,
      [&](std::size_t field) {
        // The field number is the position of the key in kGameFileFields, so the cases and that
        // array must keep the same order. Moving a name without its case would store values in the
        // wrong member.
        switch (field) {
          case 0:
            file.action = read_action(r);
            break;
          case 1:
            file.path = r.read_string_view();
            break;
          case 2:
            file.destination = r.read_string_view();
            break;
          case 3:
            file.uncompress = r.read_bool();
            break;
          case 4:
            file.uncompressed_crc32 = read_optional_i64(r);
            break;
          case 5:
            file.uncompressed_size = read_optional_i64(r);
            break;
          case 6:
            if (r.take_null()) {
              file.os.reset();
            } else {
              file.os.emplace(r.read_string_view());
            }
            break;
          case 7:
            file.compressed_crc32 = read_optional_i64(r);
            break;
          case 8:
            file.compressed_size = read_optional_i64(r);
            break;
          case 9:
            if (r.take_null()) {
              file.target.reset();
            } else {
              // The nested record is read completely before it is put behind a pointer to const;
              // copies of the outer record then share it, and none can change it through that
              // pointer.
              file.target = std::make_shared<const GameFile>(read_game_file(r));
            }
            break;
          case 10:
            file.compressed_sha256 = read_optional_sha256(r);
            break;
          case 11:
            file.uncompressed_sha256 = read_optional_sha256(r);
            break;
          case 12:
            file.mode = read_optional_mode(r);
            break;
        }
      },
      kGameFileArrayFields);
  return file;
}

// The first ten keys are written even when their values are absent, as null. The hashes and the
// mode are instead left out when absent. The flag is passed on to the nested target, so both
// levels come out in the same form.
void write_game_file(json::Writer& w, const GameFile& file, bool with_sha256) {
  w.begin_object();
  w.key("action");
  w.string(action_json(file.action));
  w.key("path");
  w.string(file.path);
  w.key("destination");
  w.string(file.destination);
  w.key("uncompress");
  w.boolean(file.uncompress);
  w.key("uncompressed_crc32");
  w.optional_integer(file.uncompressed_crc32);
  w.key("uncompressed_size");
  w.optional_integer(file.uncompressed_size);
  w.key("os");
  w.optional_string(file.os);
  w.key("compressed_crc32");
  w.optional_integer(file.compressed_crc32);
  w.key("compressed_size");
  w.optional_integer(file.compressed_size);
  w.key("target");
  if (file.target) {
    write_game_file(w, *file.target, with_sha256);
  } else {
    w.null();
  }
  if (with_sha256) {
    // The pairs hold pointers, so the loop copies no digest. `*value` is the field itself and its
    // test is for presence, not for a digest other than zero.
    for (const auto& [key, value] : {std::pair{"compressed_sha256", &file.compressed_sha256},
                                     std::pair{"uncompressed_sha256", &file.uncompressed_sha256}}) {
      if (!*value) continue;
      w.key(key);
      w.string(value->hex());
    }
    // Tests presence, not value: a mode of 0 is written. It goes out in decimal, as
    // read_optional_mode expects it, so 0644 becomes 420.
    if (file.mode) {
      w.key("mode");
      w.integer(*file.mode);
    }
  }
  w.end_object();
}

namespace {

// Both size functions end here, so an absent or negative size adds nothing when a caller sums
// them.
std::int64_t non_negative(std::optional<std::int64_t> size) {
  return size && *size > 0 ? *size : 0;
}

}  // namespace

// The fallback depends on presence alone. With uncompressed_size -1 and compressed_size 500 the
// result is 0, not 500, because the negative value is chosen first and then counted as 0.
std::int64_t assembled_size(const GameFile& file) {
  return non_negative(file.uncompressed_size ? file.uncompressed_size : file.compressed_size);
}

std::int64_t download_size(const GameFile& file) {
  return non_negative(file.compressed_size ? file.compressed_size : file.uncompressed_size);
}

// For a patch record three things must hold: its own download has a hash, the target has an
// uncompressed hash to check the patch result, and the target passes this same test for its own
// download. An archive target therefore needs both hashes, while a plain target needs only the
// uncompressed one.
bool carries_sha256(const GameFile& file) {
  if (!(file.uncompress ? file.compressed_sha256 : file.uncompressed_sha256)) return false;
  return !file.target || (file.target->uncompressed_sha256 && carries_sha256(*file.target));
}

// Walks back from the end one component at a time. For "a/b/./" it passes over the empty part
// after the last slash, then ".", and returns "b". `end` is above 0 on each turn, so `end - 1`
// cannot wrap around, and a path of slashes alone ends with an empty result.
std::string_view last_component(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view part = path.substr(begin, end - begin);
    if (!part.empty() && part != ".") return part;
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return {};
}

// ".." is refused only as the last component: "a/.." gives nothing, while "a/." gives "a" because
// last_component has already skipped the dot.
std::string_view file_name(std::string_view path) {
  const std::string_view last = last_component(path);
  return last == ".." ? std::string_view() : last;
}

namespace {

// Where a name's last extension begins: none for a name without a dot, a dot file or "..".
std::size_t last_dot(std::string_view name) {
  // A name without a dot needs no case of its own, as rfind already returns npos. The ".." test is
  // needed because its last dot is at 1, which would otherwise leave "." as the stem.
  const std::size_t dot = name.rfind('.');
  return dot == 0 || name == ".." ? std::string_view::npos : dot;
}

}  // namespace

std::string_view stem(std::string_view name) {
  const std::size_t dot = last_dot(name);
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string_view extension(std::string_view name) {
  const std::size_t dot = last_dot(name);
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// Cutting more extensions than there are does no harm, since stem returns a name without one
// unchanged: "x.bin" with n = 3 gives "x". A path without a file name gives an empty string.
std::string get_file_name_without_extension(std::string_view path, int n) {
  std::string_view name = file_name(path);
  for (int i = 0; i < n; ++i) name = stem(name);
  return std::string(name);
}

namespace {

// `path` without its leading "/" and with `n` extensions cut from its file name, or empty when
// its last component is no file name (empty, ".", ".." or followed by a "/").
std::string_view without_extensions(std::string_view path, int n) {
  // For an empty path or one of slashes alone the search returns npos; taking the minimum with the
  // size then removes the whole text instead of running past its end.
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
  const std::size_t slash = path.rfind('/');
  const std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  std::string_view cut = name;
  for (int i = 0; i < n; ++i) cut = stem(cut);
  // Only the tail is shortened, so the folders stay. For "data/x.bin.zip" with n = 1, the path has
  // 14 characters, the name 9 and the cut name 5, so the first 10 remain: "data/x.bin".
  return path.substr(0, path.size() - name.size() + cut.size());
}

}  // namespace

std::string_view pairing_path(std::string_view path) { return without_extensions(path, 1); }

// "/patches/1.0/data/x.bin.diff.zip" loses its slash, the version ends at index 11, and the rest
// from 12, "data/x.bin.diff.zip", loses two extensions to give "data/x.bin". An empty version, as
// in "patches//x", or a path with no slash after the version gives an empty result.
std::string_view patch_pairing_path(std::string_view path) {
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
  constexpr std::string_view kFolder = "patches/";
  if (path.substr(0, kFolder.size()) != kFolder) return {};
  const std::size_t version_end = path.find('/', kFolder.size());
  if (version_end == std::string_view::npos || version_end == kFolder.size()) return {};
  return without_extensions(path.substr(version_end + 1), 2);
}

// Leaves with_sha256 at its default, so the hashes and modes are not in this text and reading it
// back loses them.
std::string game_files_to_json(const std::vector<GameFile>& files) {
  json::Writer w;
  w.begin_array();
  for (const GameFile& file : files) write_game_file(w, file);
  w.end_array();
  return std::move(w).text();
}

}  // namespace fileherd::records
