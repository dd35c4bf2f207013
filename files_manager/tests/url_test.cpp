// URL parsing and serialization (platform/url).
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <variant>
#include <vector>

namespace fileherd::platform::url {
namespace {

// A small JSON reader, just enough for the conformance data: objects, arrays, strings, literals.
// Lone surrogates in \u escapes become U+FFFD, as they do when a browser hands the string to
// its URL parser.
struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonArray = std::vector<Json>;
struct Json {
  std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonArray>,
               std::shared_ptr<JsonObject>>
      value;
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  const std::string* string() const { return std::get_if<std::string>(&value); }
  const JsonObject* object() const {
    auto p = std::get_if<std::shared_ptr<JsonObject>>(&value);
    return p ? p->get() : nullptr;
  }
  const JsonArray* array() const {
    auto p = std::get_if<std::shared_ptr<JsonArray>>(&value);
    return p ? p->get() : nullptr;
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  Json read_document() {
    Json value = read_value();
    skip_space();
    if (pos_ != text_.size()) fail("trailing text");
    return value;
  }

  const std::string& error() const { return error_; }

 private:
  void fail(const std::string& what) {
    if (error_.empty()) error_ = what + " at offset " + std::to_string(pos_);
    pos_ = text_.size();
  }
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }
  bool take(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool take_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Json read_value() {
    skip_space();
    if (pos_ >= text_.size()) {
      fail("unexpected end");
      return {};
    }
    char c = text_[pos_];
    if (c == '{') return read_object();
    if (c == '[') return read_array();
    if (c == '"') return Json{read_string()};
    if (take_word("null")) return Json{nullptr};
    if (take_word("true")) return Json{true};
    if (take_word("false")) return Json{false};
    std::size_t start = pos_;
    while (pos_ < text_.size() &&
           std::string_view("+-.0123456789eE").find(text_[pos_]) != std::string_view::npos)
      ++pos_;
    if (start == pos_) {
      fail("unexpected character");
      return {};
    }
    return Json{std::stod(std::string(text_.substr(start, pos_ - start)))};
  }

  Json read_array() {
    auto array = std::make_shared<JsonArray>();
    ++pos_;
    if (!take(']')) {
      do array->push_back(read_value());
      while (take(','));
      if (!take(']')) fail("expected ]");
    }
    return Json{array};
  }

  Json read_object() {
    auto object = std::make_shared<JsonObject>();
    ++pos_;
    if (!take('}')) {
      do {
        skip_space();
        std::string key = read_string();
        if (!take(':')) fail("expected :");
        (*object)[key] = read_value();
      } while (take(','));
      if (!take('}')) fail("expected }");
    }
    return Json{object};
  }

  unsigned read_hex4() {
    if (pos_ + 4 > text_.size()) {
      fail("short \\u escape");
      return 0;
    }
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = text_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<unsigned>(h - 'A' + 10);
      else
        fail("bad \\u escape");
    }
    return v;
  }

  static void append_utf8(unsigned cp, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string read_string() {
    std::string out;
    if (pos_ >= text_.size() || text_[pos_] != '"') {
      fail("expected string");
      return out;
    }
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) break;
      char e = text_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          unsigned cp = read_hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            std::size_t save = pos_;
            pos_ += 2;
            unsigned low = read_hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          append_utf8(cp, out);
          break;
        }
        default:
          out += e;
          break;
      }
    }
    if (pos_ >= text_.size()) fail("unterminated string");
    ++pos_;
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

std::filesystem::path conformance_data_path() {
  const std::filesystem::path candidates[] = {
      std::filesystem::path(FILEHERD_SOURCE_DIR) / ".." / "shared" / "testdata" / "url" /
          "urltestdata.json",
      "/work/shared/testdata/url/urltestdata.json",
  };
  for (const auto& candidate : candidates)
    if (std::filesystem::exists(candidate)) return candidate;
  return {};
}

// A text with its control and non-ASCII bytes escaped, so failure messages stay readable.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

TEST(UrlTest, ConformanceCasesWithoutBase) {
  const auto path = conformance_data_path();
  ASSERT_FALSE(path.empty()) << "URL conformance data not found: expected "
                             << FILEHERD_SOURCE_DIR "/../shared/testdata/url/urltestdata.json"
                             << " or /work/shared/testdata/url/urltestdata.json";
  std::ifstream file(path, std::ios::binary);
  std::stringstream contents;
  contents << file.rdbuf();
  const std::string text = contents.str();
  JsonReader reader(text);
  const Json document = reader.read_document();
  ASSERT_TRUE(reader.error().empty()) << path << ": " << reader.error();
  const JsonArray* entries = document.array();
  ASSERT_NE(entries, nullptr) << path << " is not a JSON array";

  std::size_t cases = 0, as_expected = 0, href_matches = 0, accepted = 0;
  for (const Json& entry : *entries) {
    const JsonObject* object = entry.object();
    if (object == nullptr) continue;  // a comment line
    auto base = object->find("base");
    if (base == object->end() || !base->second.is_null()) continue;
    const std::string* input = object->at("input").string();
    ASSERT_NE(input, nullptr);
    const bool should_fail = object->count("failure") != 0;
    ++cases;

    const bool valid = is_absolute_url(*input);
    const auto serialized = serialize(*input);
    EXPECT_EQ(valid, serialized.has_value()) << printable(*input);
    if (valid == !should_fail) {
      ++as_expected;
    } else {
      ADD_FAILURE() << "input " << printable(*input)
                    << (should_fail ? " accepted as " : " rejected")
                    << (serialized ? printable(*serialized) : "");
      continue;
    }
    if (should_fail) continue;
    ++accepted;
    const std::string& href = *object->at("href").string();
    if (serialized == href) {
      ++href_matches;
    } else {
      ADD_FAILURE() << "input " << printable(*input) << "\n  serialized " << printable(*serialized)
                    << "\n  expected   " << printable(href);
    }
  }
  EXPECT_EQ(cases, 541u) << "the conformance data has changed";
  std::printf("URL conformance: %zu/%zu accepted or rejected as expected, %zu/%zu hrefs equal\n",
              as_expected, cases, href_matches, accepted);
  RecordProperty("cases_as_expected", std::to_string(as_expected) + "/" + std::to_string(cases));
  RecordProperty("hrefs_equal", std::to_string(href_matches) + "/" + std::to_string(accepted));
}

TEST(UrlTest, EndpointValidation) {
  struct Case {
    std::string_view input;
    bool valid;
  };
  for (auto [input, valid] : {
           Case{"game-files", false},
           Case{"https://cdn.example.com/files", true},
           Case{"http://a b", false},
           Case{"cdn.example.com/files", false},
           Case{"/files", false},
           Case{"", false},
           Case{"http://127.0.0.1:8080", true},
           Case{"http://[::1]:65535/x", true},
           Case{"http://[::1]:65536/x", false},
           Case{"http://", false},
           Case{"http://a@/", false},
           Case{"http://1.2.3.256", false},
           Case{"http://999999999999999999999/", false},
           Case{"mailto:someone", true},
       })
    EXPECT_EQ(is_absolute_url(input), valid) << input;
}

TEST(UrlTest, SerializedForm) {
  struct Case {
    std::string_view input, href;
  };
  for (auto [input, href] : {
           Case{"https://cdn.example.com/files/1.2 beta/data/sound.bin.zip",
                "https://cdn.example.com/files/1.2%20beta/data/sound.bin.zip"},
           Case{"  HTTP://CDN.Example.COM:80/a/./b/../c?q r#f g\n",
                "http://cdn.example.com/a/c?q%20r#f%20g"},
           Case{"https://b\xC3\xBC"
                "cher.example/",
                "https://xn--bcher-kva.example/"},
           Case{"http://0x7f.1/", "http://127.0.0.1/"},
           Case{"http://[0:0:0:0:0:ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
           Case{"http://user:p@ss@host:8080", "http://user:p%40ss@host:8080/"},
           Case{"file:///C|/games", "file:///C:/games"},
           Case{"http://host/\xFF", "http://host/%EF%BF%BD"},
       })
    EXPECT_EQ(serialize(input), std::optional<std::string>(href)) << printable(input);
}

}  // namespace
}  // namespace fileherd::platform::url
