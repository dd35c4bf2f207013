// The JSON form of the manifest records: reading rules with their exact messages and positions,
// the indented writing form, and the text form of a GameFile.
#include "platform/json.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "file.hpp"
#include "manifest.hpp"
#include "platform/paged_text.hpp"
#include "platform/text.hpp"

namespace fileherd {
namespace {

// One refusal to check: a label printed on failure, a whole JSON document, and the full message
// expected for it, line and column included. The tests that use it compare the message exactly, so
// rewording an error, or noticing it one byte earlier or later, breaks them.
struct RejectCase {
  const char* name;
  std::string document;
  std::string message;
};

// Covers the typed reading rules. A scalar of the wrong type is reported at its last byte, but a
// list or object is reported before its opening bracket: the colon after compressed_size is byte
// 127, so true gives column 131 while [1] gives 127. When several required keys are missing, as in
// the nested target, the first in field order is named, here path.
TEST(JsonRemoteManifestTest, RejectsWithMessageAndPosition) {
  // Columns count bytes from 1. The bracket that opens files is byte 39 and the first record's
  // brace is byte 40. In the duplicate case the first action pair ends with its comma at 59 and
  // the second key's closing quote is 67, so a repeated key is refused before its value is read. A
  // missing key can be noticed only at the closing brace, which is byte 90 in the second case.
  const RejectCase cases[] = {
      {"duplicate field",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":\"install\",\"action\":"
       "\"patch\",\"path\":\"/a\",\"destination\":\"/a\",\"uncompress\":false}],\"patches\":[]}",
       "duplicate field `action` at line 1 column 67"},
      {"missing required field",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":\"install\",\"path\":\"/"
       "a\",\"destination\":\"/a\"}],\"patches\":[]}",
       "missing field `uncompress` at line 1 column 90"},
      {"missing patches", "{\"version\":\"1\",\"platform\":\"p\",\"files\":[]}",
       "missing field `patches` at line 1 column 41"},
      {"null for a required text",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":\"install\",\"path\":null,"
       "\"destination\":\"/a\",\"uncompress\":false}],\"patches\":[]}",
       "invalid type: null, expected a string at line 1 column 70"},
      {"string for a boolean",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":\"install\",\"path\":\"/"
       "a\",\"destination\":\"/a\",\"uncompress\":\"yes\"}],\"patches\":[]}",
       "invalid type: string \"yes\", expected a boolean at line 1 column 108"},
      {"number for a text",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":\"install\",\"path\":7,"
       "\"destination\":\"/a\",\"uncompress\":false}],\"patches\":[]}",
       "invalid type: integer `7`, expected a string at line 1 column 67"},
      {"integer: fraction",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":\"install\",\"path\":\"/"
       "a\",\"destination\":\"/a\",\"uncompress\":false,\"compressed_size\":1.5}],\"patches\":[]}",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 130"},
      {"integer: exponent",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":\"install\",\"path\":\"/"
       "a\",\"destination\":\"/a\",\"uncompress\":false,\"compressed_size\":1e3}],\"patches\":[]}",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 130"},
      {"integer: string number",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":\"install\",\"path\":\"/"
       "a\",\"destination\":\"/"
       "a\",\"uncompress\":false,\"compressed_size\":\"12\"}],\"patches\":[]}",
       "invalid type: string \"12\", expected i64 at line 1 column 131"},
      {"integer: above i64",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":\"install\",\"path\":\"/"
       "a\",\"destination\":\"/"
       "a\",\"uncompress\":false,\"compressed_size\":9223372036854775808}],\"patches\":[]}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 146"},
      {"integer: below i64",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":\"install\",\"path\":\"/"
       "a\",\"destination\":\"/"
       "a\",\"uncompress\":false,\"compressed_size\":-9223372036854775809}],\"patches\":[]}",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 147"},
      {"integer: boolean",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":\"install\",\"path\":\"/"
       "a\",\"destination\":\"/a\",\"uncompress\":false,\"compressed_size\":true}],\"patches\":[]}",
       "invalid type: boolean `true`, expected i64 at line 1 column 131"},
      {"integer: array",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":\"install\",\"path\":\"/"
       "a\",\"destination\":\"/a\",\"uncompress\":false,\"compressed_size\":[1]}],\"patches\":[]}",
       "invalid type: sequence, expected i64 at line 1 column 127"},
      {"integer: object",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":\"install\",\"path\":\"/"
       "a\",\"destination\":\"/"
       "a\",\"uncompress\":false,\"compressed_size\":{\"a\":1}}],\"patches\":[]}",
       "invalid type: map, expected i64 at line 1 column 127"},
      {"capitalised action",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":\"Install\",\"path\":\"/"
       "a\",\"destination\":\"/a\",\"uncompress\":false}],\"patches\":[]}",
       "unknown variant `Install`, expected one of `install`, `nochange`, `patch`, `delete` at "
       "line 1 column 58"},
      {"capitalised action in object form",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":{\"Patch\":null},\"path\":\"/"
       "a\",\"destination\":\"/a\",\"uncompress\":false}],\"patches\":[]}",
       "unknown variant `Patch`, expected one of `install`, `nochange`, `patch`, `delete` at line "
       "1 column 57"},
      {"object form with a value",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":{\"patch\":1},\"path\":\"/"
       "a\",\"destination\":\"/a\",\"uncompress\":false}],\"patches\":[]}",
       "invalid type: integer `1`, expected unit at line 1 column 59"},
      {"number for the action",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":5,\"path\":\"/"
       "a\",\"destination\":\"/a\",\"uncompress\":false}],\"patches\":[]}",
       "invalid type: integer `5`, expected enum Action at line 1 column 50"},
      {"null for the action",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":null,\"path\":\"/"
       "a\",\"destination\":\"/a\",\"uncompress\":false}],\"patches\":[]}",
       "invalid type: null, expected enum Action at line 1 column 53"},
      {"short array form",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[[\"install\",\"/a\"]],\"patches\":[]}",
       "invalid length 2, expected struct GameFile with 10 elements at line 1 column 55"},
      {"long array form",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[[\"install\",\"/a\",\"/"
       "a\",true,1,2,null,3,4,null,\"extra\"]],\"patches\":[]}",
       "trailing characters at line 1 column 84"},
      {"string for a record",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[\"/a\"],\"patches\":[]}",
       "invalid type: string \"/a\", expected struct GameFile at line 1 column 43"},
      {"object for a list", "{\"version\":\"1\",\"platform\":\"p\",\"files\":{},\"patches\":[]}",
       "invalid type: map, expected a sequence at line 1 column 38"},
      {"second JSON value",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":\"install\",\"path\":\"/"
       "a\",\"destination\":\"/a\",\"uncompress\":false}],\"patches\":[]} {}",
       "trailing characters at line 1 column 126"},
      {"trailing garbage",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":\"install\",\"path\":\"/"
       "a\",\"destination\":\"/a\",\"uncompress\":false}],\"patches\":[]}x",
       "trailing characters at line 1 column 125"},
      {"nested target missing field",
       "{\"version\":\"1\",\"platform\":\"p\",\"files\":[{\"action\":\"install\",\"path\":\"/"
       "a\",\"destination\":\"/"
       "a\",\"uncompress\":false,\"target\":{\"action\":\"patch\"}}],\"patches\":[]}",
       "missing field `path` at line 1 column 136"},
  };
  for (const auto& c : cases) {
    auto result = RemoteManifest::from_json(c.document);
    // The ASSERT ends the whole test at the first document that is wrongly accepted, because
    // error() is only meaningful after a failure. The message check below is an EXPECT, so one
    // wrong text does not hide the remaining cases.
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name << "\n" << c.document;
  }
}

// Covers mostly syntax errors, on the simpler map of entries. The bad literal, the leading zero
// and the missing value all sit under the unknown key x: a value that is skipped must still be
// well-formed JSON.
TEST(JsonLocalManifestTest, RejectsWithMessageAndPosition) {
  const RejectCase cases[] = {
      {"empty document", "", "EOF while parsing a value at line 1 column 0"},
      {"only white space", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"truncated null", "nul", "EOF while parsing a value at line 1 column 3"},
      {"array for the map", "[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"string for the map", "\"x\"",
       "invalid type: string \"x\", expected a map at line 1 column 3"},
      {"entry without version", "{\"v\":{\"name\":\"v\"}}",
       "missing field `version` at line 1 column 17"},
      {"entry without name", "{\"v\":{\"version\":\"1\"}}",
       "missing field `name` at line 1 column 20"},
      {"null version", "{\"v\":{\"name\":\"v\",\"version\":null}}",
       "invalid type: null, expected a string at line 1 column 31"},
      {"duplicate name", "{\"v\":{\"name\":\"v\",\"name\":\"w\",\"version\":\"1\"}}",
       "duplicate field `name` at line 1 column 23"},
      {"duplicate before white space", "{\"v\":{\"name\":\"v\",\"name\" :\"w\",\"version\":\"1\"}}",
       "duplicate field `name` at line 1 column 24"},
      {"short entry array", "{\"v\":[\"v\"]}",
       "invalid length 1, expected struct ManifestEntry with 2 elements at line 1 column 10"},
      {"long entry array", "{\"v\":[\"v\",\"1\",\"x\"]}",
       "trailing characters at line 1 column 15"},
      {"long entry array with trailing comma", "{\"v\":[\"v\",\"1\",]}",
       "trailing comma at line 1 column 15"},
      {"second value", "{\"v\":{\"name\":\"v\",\"version\":\"1\"}} null",
       "trailing characters at line 1 column 34"},
      {"missing colon", "{\"v\" {\"name\":\"v\"}}", "expected `:` at line 1 column 6"},
      {"trailing comma in object", "{\"v\":{\"name\":\"v\",\"version\":\"1\"},}",
       "trailing comma at line 1 column 33"},
      {"missing comma", "{\"v\":{\"name\":\"v\" \"version\":\"1\"}}",
       "expected `,` or `}` at line 1 column 18"},
      {"invalid escape", "{\"v\":{\"name\":\"\\q\",\"version\":\"1\"}}",
       "invalid escape at line 1 column 16"},
      {"unclosed object", "{\"v\":{\"name\":\"v\",\"version\":\"1\"}",
       "EOF while parsing an object at line 1 column 31"},
      {"unclosed string", "{\"v\":{\"name\":\"v\",\"version\":\"1",
       "EOF while parsing a string at line 1 column 29"},
      {"number key", "{5:1}", "key must be a string at line 1 column 2"},
      {"bad literal", "{\"v\":{\"name\":\"v\",\"version\":\"1\",\"x\":tru}}",
       "expected ident at line 1 column 39"},
      {"leading zero", "{\"v\":{\"name\":\"v\",\"version\":\"1\",\"x\":01}}",
       "invalid number at line 1 column 37"},
      {"missing value", "{\"v\":{\"name\":\"v\",\"version\":\"1\",\"x\":}}",
       "expected value at line 1 column 36"},
      {"control character", "{\"v\":{\"name\":\"a\tb\",\"version\":\"1\"}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {"missing field in indented text", "{\n  \"v\": {\n    \"name\": \"v\"\n  }\n}",
       "missing field `version` at line 4 column 3"},
      {"trailing characters on a later line",
       "{\n  \"v\": {\n    \"name\": \"v\",\n    \"version\": \"1\"\n  }\n}\n\nx",
       "trailing characters at line 8 column 1"},
  };
  for (const auto& c : cases) {
    auto result = parse_local_manifest(c.document);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name << "\n" << c.document;
  }
}

// Read by the two tests that follow. The first record spells out os and target as null, the second
// leaves most optional keys out, and the patch record gives only some of them. The blank lines
// after the last brace are part of the text and must be accepted as white space. The hint test
// relies on there being exactly two files.
constexpr const char* kWorkedExample = R"({
  "version": "2.5.0",
  "platform": "any text",
  "files": [
    {
      "action": "install",
      "path": "/data/sound.bin.zip",
      "destination": "/data/sound.bin",
      "uncompress": true,
      "uncompressed_crc32": 901,
      "uncompressed_size": 640,
      "os": null,
      "compressed_crc32": 902,
      "compressed_size": 320,
      "target": null
    },
    {
      "action": "install",
      "path": "/tools/launch.exe",
      "destination": "/tools/launch.exe",
      "uncompress": false,
      "os": "WIN"
    }
  ],
  "patches": [
    {
      "version": "2.4.1",
      "files": [
        {
          "action": "patch",
          "path": "/patches/2.4.1/sound.bin.diff.zip",
          "destination": "/data/sound.bin",
          "uncompress": true,
          "uncompressed_crc32": 903,
          "compressed_crc32": 904
        }
      ]
    }
  ]
}


)";

// Shows that a key set to null and a key left out both read as None. Comparing debug() texts
// checks the ten fields of a record in one step, and a failure prints the record.
TEST(JsonRemoteManifestTest, ReadsTheWorkedExample) {
  auto result = RemoteManifest::from_json(kWorkedExample);
  ASSERT_TRUE(result.ok()) << result.error().message();
  const RemoteManifest& m = *result;
  EXPECT_EQ(m.version, "2.5.0");
  EXPECT_EQ(m.platform, "any text");
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(
      m.files[0].debug(),
      "GameFile { action: Install, path: \"/data/sound.bin.zip\", destination: "
      "\"/data/sound.bin\", "
      "uncompress: true, uncompressed_crc32: Some(901), uncompressed_size: Some(640), os: None, "
      "compressed_crc32: Some(902), compressed_size: Some(320), target: None }");
  EXPECT_EQ(
      m.files[1].debug(),
      "GameFile { action: Install, path: \"/tools/launch.exe\", destination: "
      "\"/tools/launch.exe\", "
      "uncompress: false, uncompressed_crc32: None, uncompressed_size: None, os: Some(\"WIN\"), "
      "compressed_crc32: None, compressed_size: None, target: None }");
  // The size is asserted before indexing, since reading patches[0] of an empty list would be
  // undefined behaviour.
  ASSERT_EQ(m.patches.size(), 1u);
  EXPECT_EQ(m.patches[0].version, "2.4.1");
  ASSERT_EQ(m.patches[0].files.size(), 1u);
  EXPECT_EQ(m.patches[0].files[0].action, Action::Patch);
  EXPECT_EQ(m.patches[0].files[0].compressed_crc32, 904);
  // The patch record has compressed_crc32 but no compressed_size, so one optional holds 904 while
  // the other stays empty: a checksum does not require a size to come with it.
  EXPECT_EQ(m.patches[0].files[0].compressed_size, std::nullopt);
}

// The expected number of records only makes room: any hint, from none to one no list could
// hold, reads the same records.
TEST(JsonRemoteManifestTest, TheRecordCountHintChangesNothingRead) {
  // The reading without a hint is the reference. The result is a temporary that lives to the end
  // of this statement, so the text is kept in a string of its own.
  const std::string expected = RemoteManifest::from_json(kWorkedExample)->files[1].debug();
  // The values lie below, at and above the real count of two. Reserving room for the largest value
  // directly would throw, so the hint has to be bounded before any room is made for it. The shift
  // by 40 needs a 64-bit size_t.
  for (std::size_t hint : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{1} << 40,
                           std::numeric_limits<std::size_t>::max()}) {
    auto result = RemoteManifest::from_json(kWorkedExample, hint);
    ASSERT_TRUE(result.ok()) << hint;
    ASSERT_EQ(result->files.size(), 2u) << hint;
    EXPECT_EQ(result->files[1].debug(), expected) << hint;
  }
}

// A large document read while its text is handed back as the reading passes it: the text lives
// in a PagedText whose passed pages really go back (reading them again would see zeros), and
// the records and the failure's line and column are those of a reading that keeps it all.
TEST(JsonRemoteManifestTest, TextHandedBackWhileReadingReadsTheSame) {
  std::string records;
  constexpr int kRecords = 60'000;  // over 9 MiB, more than one period of handing back
  // Each record starts with a line feed and the comma stands before that, so record i lies on line
  // i + 2 and no comma follows the last one. The padded numbers make the paths differ from record
  // to record, so a record taken from the wrong place would show.
  for (int i = 0; i < kRecords; ++i)
    records += fmt::format(
        "{}\n  {{\"action\": \"install\", \"path\": \"/d/{:03}/f{:06}.bin.zip\", "
        "\"destination\": \"/d/{:03}/f{:06}.bin\", \"uncompress\": true, "
        "\"uncompressed_crc32\": {}}}",
        i ? "," : "", i % 1000, i, i % 1000, i, i);
  const std::string good =
      R"({"version": "1", "platform": "p", "files": [)" + records + "\n], \"patches\": []}";
  // Has the same records as the good text, then one whose path is a number. The error thus comes
  // at the very end, after text has been handed back.
  const std::string bad = R"({"version": "1", "platform": "p", "files": [)" + records +
                          ",\n  {\"action\": \"install\", \"path\": 7}\n], \"patches\": []}";
  for (const std::string* text : {&good, &bad}) {
    // Reads from the ordinary string, with nothing released, and serves as the reference for both
    // the records and the error.
    const auto whole = RemoteManifest::from_json(*text);
    // The room asked for is exactly the size of the text, so the append below stays within it and
    // does not take the path for text beyond the room.
    platform::PagedText paged(text->size());
    paged.append(*text);
    std::vector<std::size_t> released;
    // The hint of 0 is there only to reach the third argument. The callback gets an offset into
    // the view below which the reader no longer needs the text, and releases those pages at once.
    // Anything still wanted from there must already be copied out, and line feeds must already be
    // counted, since zeros in their place would make the line number too small.
    const auto handed_back = RemoteManifest::from_json(paged.view(), 0, [&](std::size_t offset) {
      released.push_back(offset);
      paged.release_before(offset);
    });
    // At least one call proves that the document is long enough to exercise the release. Without
    // this check a shorter text would pass without testing anything.
    EXPECT_GE(released.size(), 1u);
    // Offsets must not go backwards, because text before an earlier offset is already gone. Equal
    // neighbours would pass this check.
    EXPECT_TRUE(std::is_sorted(released.begin(), released.end()));
    ASSERT_EQ(whole.ok(), handed_back.ok());
    if (!whole.ok()) {
      EXPECT_EQ(handed_back.error().message(), whole.error().message());
      EXPECT_THAT(whole.error().message(),
                  ::testing::HasSubstr(fmt::format("at line {} column", kRecords + 2)));
      // The bad text yields no records, so there is nothing further to compare.
      continue;
    }
    ASSERT_EQ(handed_back->files.size(), static_cast<std::size_t>(kRecords));
    // The first, middle and last records stand for the whole list: text near the start is what
    // gets released, and the end is read after the releases.
    for (int i : {0, kRecords / 2, kRecords - 1})
      EXPECT_EQ(handed_back->files[i].debug(), whole->files[i].debug());
  }
}

// Appending past the reserved room, or with none reserved, goes on as a string with every byte.
TEST(PagedTextTest, KeepsEveryByteBeyondItsRoom) {
  // With no room the first append already goes beyond it. With room for 5 the first three bytes
  // fit and the fill of three x crosses the boundary, so earlier bytes must be carried over. With
  // 1 MiB the text stays inside the room. The total is 3 + 3 + 5 = 11 bytes each time.
  for (std::size_t capacity : {std::size_t{0}, std::size_t{5}, std::size_t{1} << 20}) {
    platform::PagedText text(capacity);
    text.append("abc");
    text.append(3, 'x');
    text.append("defgh");
    EXPECT_EQ(text.view(), "abcxxxdefgh") << capacity;
    EXPECT_EQ(text.size(), 11u) << capacity;
  }
}

// Puts the given text into the files array as it stands, without escaping or checking. The caller
// may therefore pass a record in object form or in array form.
std::string manifest_with(const std::string& file) {
  return R"({"version":"1","platform":"p","files":[)" + file + R"(],"patches":[]})";
}

// Reads a manifest that holds the one given record. The checks are EXPECTs because an ASSERT needs
// a function returning void. On a failure, or when the count is not one, a default GameFile comes
// back after any failure is recorded, so the caller can go on without touching an absent result.
GameFile read_one(const std::string& file) {
  auto result = RemoteManifest::from_json(manifest_with(file));
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message()) << "\n" << file;
  if (!result.ok() || result->files.size() != 1) return {};
  return result->files[0];
}

// Different spellings that must give a usable record. Path and destination differ, /a and /b, so
// that a mix-up of the two would show in the debug text.
TEST(JsonRemoteManifestTest, AcceptedForms) {
  struct Case {
    const char* name;
    std::string file;
    std::string debug;
  };
  // The four keys a record cannot do without. The other cases vary from this one.
  const std::string kMinimal =
      R"({"action":"install","path":"/a","destination":"/b","uncompress":false})";
  const std::string kAbsent =
      "GameFile { action: Install, path: \"/a\", destination: \"/b\", uncompress: false, "
      "uncompressed_crc32: None, uncompressed_size: None, os: None, compressed_crc32: None, "
      "compressed_size: None, target: None }";
  // The array form lists its ten values in the same order as the debug text. An integer may use
  // the full signed 64-bit range, and -0 is accepted as the integer 0 rather than as a floating
  // point number. In the escapes case the pair d83d and de00 combines to U+1F600, while debug()
  // escapes the quote, backslash and line feed again but leaves the slash and non-ASCII text as
  // they are.
  const Case cases[] = {
      {"only the four required keys", kMinimal, kAbsent},
      {"explicit nulls", R"({"action":"install","path":"/a","destination":"/b","uncompress":false,
        "uncompressed_crc32":null,"uncompressed_size":null,"os":null,"compressed_crc32":null,
        "compressed_size":null,"target":null})",
       kAbsent},
      {"unknown key with a nested value",
       R"({"comment":{"x":[1,2]},"action":"install","path":"/a","destination":"/b","uncompress":false,"z":[{"a":null},"s",-1.5e3,true]})",
       kAbsent},
      {"action in object form",
       R"({"action":{"delete":null},"path":"/a","destination":"/b","uncompress":true})",
       "GameFile { action: Delete, path: \"/a\", destination: \"/b\", uncompress: true, "
       "uncompressed_crc32: None, "
       "uncompressed_size: None, os: None, compressed_crc32: None, compressed_size: None, target: "
       "None }"},
      {"integer range and sign",
       R"({"action":"nochange","path":"/a","destination":"/b","uncompress":false,"uncompressed_crc32":9223372036854775807,
        "uncompressed_size":-9223372036854775808,"compressed_crc32":0,"compressed_size":-1,"os":"OSX"})",
       "GameFile { action: Nochange, path: \"/a\", destination: \"/b\", uncompress: false, "
       "uncompressed_crc32: Some(9223372036854775807), uncompressed_size: "
       "Some(-9223372036854775808), "
       "os: Some(\"OSX\"), compressed_crc32: Some(0), compressed_size: Some(-1), target: None }"},
      {"negative zero is the integer 0",
       R"({"action":"install","path":"/a","destination":"/b","uncompress":false,"compressed_size":-0})",
       "GameFile { action: Install, path: \"/a\", destination: \"/b\", uncompress: false, "
       "uncompressed_crc32: None, "
       "uncompressed_size: None, os: None, compressed_crc32: None, compressed_size: Some(0), "
       "target: None }"},
      {"array form", R"(["patch","/a","/b",true,1,2,"OSX",3,4,null])",
       "GameFile { action: Patch, path: \"/a\", destination: \"/b\", uncompress: true, "
       "uncompressed_crc32: Some(1), "
       "uncompressed_size: Some(2), os: Some(\"OSX\"), compressed_crc32: Some(3), compressed_size: "
       "Some(4), "
       "target: None }"},
      {"escapes in keys and values",
       R"({"act\u0069on":"install","path":"/\u00e9\ud83d\ude00\"\\\/\n","destination":"/b","uncompress":false})",
       "GameFile { action: Install, path: \"/é😀\\\"\\\\/\\n\", destination: \"/b\", uncompress: "
       "false, "
       "uncompressed_crc32: None, uncompressed_size: None, os: None, compressed_crc32: None, "
       "compressed_size: None, "
       "target: None }"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_one(c.file).debug(), c.debug) << c.name;
}

// The array form is not special to GameFile: the manifest takes four elements and a patch takes
// two. The forms can be mixed, as the list of patches here holds one object and one array.
TEST(JsonRemoteManifestTest, EveryRecordAcceptsTheArrayFormAndSkipsUnknownKeys) {
  auto result = RemoteManifest::from_json(
      R"(["1", "p", [["install","/a","/b",false,null,null,null,null,null,null]],
          [{"version":"0.9","files":[],"note":{"k":[[]]}}, ["0.8", []]]])");
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->version, "1");
  ASSERT_EQ(result->files.size(), 1u);
  EXPECT_EQ(result->files[0].destination, "/b");
  ASSERT_EQ(result->patches.size(), 2u);
  EXPECT_EQ(result->patches[0].version, "0.9");
  EXPECT_EQ(result->patches[1].version, "0.8");

  // Too few elements are noticed at the closing bracket, which is byte 12 here. The message gives
  // the number found, so the reader counts what it has read.
  auto short_manifest = RemoteManifest::from_json(R"(["1","p",[]])");
  ASSERT_FALSE(short_manifest.ok());
  EXPECT_EQ(short_manifest.error().message(),
            "invalid length 3, expected struct RemoteManifest with 4 elements at line 1 column 12");
  auto short_patch =
      RemoteManifest::from_json(R"({"version":"1","platform":"p","files":[],"patches":[["0.9"]]})");
  ASSERT_FALSE(short_patch.ok());
  EXPECT_EQ(short_patch.error().message(),
            "invalid length 1, expected struct Patch with 2 elements at line 1 column 59");
  auto with_comment = RemoteManifest::from_json(
      R"({"comment":{"x":[1,2]},"version":"1","platform":"p","files":[],"patches":[]})");
  EXPECT_TRUE(with_comment.ok());
}

// An empty list says that there are no patches, while a missing key refuses the whole manifest. A
// writer must therefore put the key in even when it has nothing to list.
TEST(JsonRemoteManifestTest, PatchesAreRequiredButMayBeEmpty) {
  EXPECT_TRUE(
      RemoteManifest::from_json(R"({"version":"1","platform":"p","files":[],"patches":[]})").ok());
  auto missing = RemoteManifest::from_json(R"({"version":"1","platform":"p","files":[]})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "missing field `patches` at line 1 column 41");
}

// Targets are read by the same rules as top-level records, so the third one may use the array
// form, where its last element is the target. The null there ends the chain as an empty pointer.
TEST(JsonRemoteManifestTest, ReadsATargetChainOfThree) {
  GameFile f = read_one(
      R"({"action":"patch","path":"/1","destination":"/1","uncompress":true,"target":
           {"action":"install","path":"/2","destination":"/2","uncompress":false,"target":
             ["delete","/3","/3",false,7,null,null,null,null,null]}})");
  ASSERT_NE(f.target, nullptr);
  EXPECT_EQ(f.target->path, "/2");
  ASSERT_NE(f.target->target, nullptr);
  EXPECT_EQ(f.target->target->path, "/3");
  EXPECT_EQ(f.target->target->action, Action::Delete);
  EXPECT_EQ(f.target->target->uncompressed_crc32, 7);
  EXPECT_EQ(f.target->target->target, nullptr);
}

// A manifest whose single file carries a chain of `records` GameFiles; the manifest object and
// the files array are two more nesting levels.
std::string target_chain(int records) {
  // Each round leaves its object open and hangs the next record on it as the last key. The braces
  // are then closed together after the loop, one for each record.
  std::string text = R"({"version":"1","platform":"p","files":[)";
  for (int i = 0; i < records; ++i) {
    if (i > 0) text += R"(,"target":)";
    text += R"({"action":"install","path":"/a","destination":"/a","uncompress":false)";
  }
  text += std::string(static_cast<std::size_t>(records), '}');
  text += R"(],"patches":[]})";
  return text;
}

// The manifest object and the files array use two levels, so 125 records reach level 127 and pass,
// while 126 reach level 128 and fail. Target reading and debug() may recurse along a chain, and
// this limit bounds how long a chain that was read can be.
TEST(JsonRemoteManifestTest, NestingStopsAtTheHundredTwentyEighthLevel) {
  auto deepest = RemoteManifest::from_json(target_chain(125));  // 127 levels
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  int chain = 0;
  // Walks the chain through plain pointers. The records stay owned by deepest, which outlives the
  // loop.
  for (const GameFile* f = &deepest->files[0]; f != nullptr; f = f->target.get()) ++chain;
  EXPECT_EQ(chain, 125);

  const std::string too_deep = target_chain(126);
  auto refused = RemoteManifest::from_json(too_deep);
  ASSERT_FALSE(refused.ok());
  // Finds the brace of the innermost record, the one that would open level 128. The index counts
  // from 0 and columns count from 1, hence the + 1 below. Taking the position from the text keeps
  // the test correct if the chain's wording changes.
  const std::size_t last_open = too_deep.rfind(R"({"action")");
  EXPECT_EQ(refused.error().message(),
            "recursion limit exceeded at line 1 column " + std::to_string(last_open + 1));
}

// The limit also holds for values that are thrown away, so an unknown key cannot carry nesting of
// any depth. With 125 arrays the innermost is level 127. The 126th would be level 128, and its
// bracket is at column first_open + 126, since the first one is at column first_open + 1.
TEST(JsonLocalManifestTest, NestingCountsSkippedValues) {
  // The map and the entry are levels 1 and 2; the skipped arrays follow.
  auto with_arrays = [](int arrays) {
    return R"({"v":{"name":"v","version":"1","x":)" +
           std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + "}}";
  };
  auto deepest = parse_local_manifest(with_arrays(125));
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  const std::string too_deep = with_arrays(126);
  auto refused = parse_local_manifest(too_deep);
  ASSERT_FALSE(refused.ok());
  const std::size_t first_open = too_deep.find('[');
  EXPECT_EQ(refused.error().message(),
            "recursion limit exceeded at line 1 column " + std::to_string(first_open + 126));
  // The plain reader counts the same way.
  const std::string nested127 = std::string(127, '[') + std::string(127, ']');
  const std::string nested128 = std::string(128, '[') + std::string(128, ']');
  // Used directly, the reader has no map or entry around the arrays, so 127 brackets pass and the
  // 128th is refused at column 128. finish() is called after the value to confirm that nothing is
  // wrong and nothing is left over.
  platform::json::Reader bare(nested127);
  bare.skip_value();
  EXPECT_TRUE(bare.finish()) << bare.error_text();
  platform::json::Reader over(nested128);
  over.skip_value();
  // skip_value() gives no result that is tested here: the reader keeps the failure, and
  // error_text() reports it afterwards.
  EXPECT_EQ(over.error_text(), "recursion limit exceeded at line 1 column 128");
}

// There are three outcomes to keep apart: a failure, a document that is null and gives an empty
// optional, and a map that may have no entries. Callers have to test ok() first and has_value()
// second.
TEST(JsonLocalManifestTest, ReadsNullObjectsAndArrayEntries) {
  auto null_doc = parse_local_manifest(" null \n\n");
  ASSERT_TRUE(null_doc.ok());
  EXPECT_FALSE(null_doc->has_value());

  auto doc = parse_local_manifest(
      R"({"a":{"name":"x","version":"1.0_ab","extra":{"deep":[1,{"n":null}]}},"b":["b","2"]}
)");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  ASSERT_TRUE(doc->has_value());
  // The first star opens the result and the second opens the optional inside it, which is why both
  // are asserted above.
  const auto& entries = **doc;
  ASSERT_EQ(entries.size(), 2u);
  // The key is a and the name is x: reading does not require them to agree, and the entry keeps
  // its own name.
  EXPECT_EQ(entries.at("a").name, "x");
  EXPECT_EQ(entries.at("a").version, "1.0_ab");
  EXPECT_EQ(entries.at("b").version, "2");

  auto empty = parse_local_manifest("{}");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

// Invalid text is refused at the offending byte, not at the end of the string: the byte ff is the
// 14th of the document. The escape for dc00, half of a surrogate pair standing alone, is refused
// at its last hexadecimal digit, byte 18.
TEST(JsonRemoteManifestTest, RefusesTextThatIsNotUtf8) {
  auto result = RemoteManifest::from_json(
      "{\"version\":\"1\xff\",\"platform\":\"p\",\"files\":[],\"patches\":[]}");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "invalid unicode code point at line 1 column 14");
  auto surrogate = RemoteManifest::from_json(R"({"version":"\udc00"})");
  ASSERT_FALSE(surrogate.ok());
  EXPECT_EQ(surrogate.error().message(),
            "lone leading surrogate in hex escape at line 1 column 18");
}

// ---------------------------------------------------------------------------------------------
// Writing

GameFile sample_file() {
  // A record shared by the writing and debug tests, whose expected texts repeat these values. The
  // negative size shows that the sign is written, and os and target are left unset so that their
  // empty form appears too.
  GameFile f;
  f.action = Action::Install;
  f.path = "/data/a.bin.zip";
  f.destination = "/data/a.bin";
  f.uncompress = true;
  f.uncompressed_crc32 = 17;
  f.uncompressed_size = 4;
  f.compressed_crc32 = 5;
  f.compressed_size = -3;
  return f;
}

// Absent values are written as null rather than left out, and the ten keys keep a fixed order, the
// same one the array form uses. The text has no final line feed.
TEST(JsonWriteTest, GameFileListWithoutTarget) {
  GameFile bare;
  bare.action = Action::Nochange;
  bare.path = "/p";
  bare.destination = "/d";
  bare.os = "OSX";
  EXPECT_EQ(game_files_to_json({sample_file(), bare}), R"([
  {
    "action": "install",
    "path": "/data/a.bin.zip",
    "destination": "/data/a.bin",
    "uncompress": true,
    "uncompressed_crc32": 17,
    "uncompressed_size": 4,
    "os": null,
    "compressed_crc32": 5,
    "compressed_size": -3,
    "target": null
  },
  {
    "action": "nochange",
    "path": "/p",
    "destination": "/d",
    "uncompress": false,
    "uncompressed_crc32": null,
    "uncompressed_size": null,
    "os": "OSX",
    "compressed_crc32": null,
    "compressed_size": null,
    "target": null
  }
])");
  // An empty list stays on one line, with no line break between the brackets.
  EXPECT_EQ(game_files_to_json({}), "[]");
}

// A target is written in full at its own place, indented one step deeper, and not as a reference
// to another record.
TEST(JsonWriteTest, GameFileListWithTarget) {
  GameFile patch;
  patch.action = Action::Patch;
  patch.path = "/patches/a.bin.diff.zip";
  patch.destination = "/data/a.bin";
  patch.uncompress = true;
  patch.target = std::make_shared<const GameFile>(sample_file());
  const std::string text = game_files_to_json({patch});
  EXPECT_EQ(text, R"([
  {
    "action": "patch",
    "path": "/patches/a.bin.diff.zip",
    "destination": "/data/a.bin",
    "uncompress": true,
    "uncompressed_crc32": null,
    "uncompressed_size": null,
    "os": null,
    "compressed_crc32": null,
    "compressed_size": null,
    "target": {
      "action": "install",
      "path": "/data/a.bin.zip",
      "destination": "/data/a.bin",
      "uncompress": true,
      "uncompressed_crc32": 17,
      "uncompressed_size": 4,
      "os": null,
      "compressed_crc32": 5,
      "compressed_size": -3,
      "target": null
    }
  }
])");
  // What is written reads back to the same records.
  auto back = RemoteManifest::from_json(R"({"version":"1","platform":"p","files":)" + text +
                                        R"(,"patches":[]})");
  ASSERT_TRUE(back.ok()) << back.error().message();
  // debug() prints targets too, so this one comparison covers the patch record and the record
  // inside it.
  EXPECT_EQ(back->files[0].debug(), patch.debug());
}

// Quote and backslash are escaped and the slash is not. Five control characters have short forms,
// and the others become four lower-case hexadecimal digits. The byte 7f and non-ASCII text go
// through unchanged.
TEST(JsonWriteTest, StringEscaping) {
  struct Case {
    std::string value;
    std::string json;
  };
  // The value with a zero byte is built with its length of 3, because a conversion from a plain
  // literal would stop at the zero and give an empty string.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x0b\x1b", "\"\\u000b\\u001b\""},
      {"\x7f é 😀", "\"\x7f é 😀\""},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, because append_escaped adds to what is already there. It
    // writes the surrounding quotes as well.
    std::string out;
    platform::json::append_escaped(out, c.value);
    EXPECT_EQ(out, c.json) << c.json;
  }
}

// Without a map the text is null, and with an empty one it is a pair of braces, which matches the
// two outcomes that reading keeps apart. An entry's name is written from the entry and not from
// its key, as the second entry shows.
TEST(JsonWriteTest, LocalManifestMap) {
  LocalManifest local;
  EXPECT_EQ(local.to_json(), "null");
  local.manifest.emplace();
  EXPECT_EQ(local.to_json(), "{}");
  (*local.manifest)["example-variant"] = ManifestEntry{"example-variant", "2.5.0_a1b2c3d"};
  (*local.manifest)["other"] = ManifestEntry{"other \"x\"", "1.0"};
  EXPECT_EQ(local.to_json(), R"({
  "example-variant": {
    "name": "example-variant",
    "version": "2.5.0_a1b2c3d"
  },
  "other": {
    "name": "other \"x\"",
    "version": "1.0"
  }
})");
}

// A target that holds only default values still prints as Some with a complete record inside: what
// counts is whether the pointer is set, not what it points to. A quote and a line feed in a path
// are escaped, which keeps the record on one line.
TEST(GameFileDebugTest, TextFormOfAnArchiveRecordAndADefaultTarget) {
  EXPECT_EQ(sample_file().debug(),
            "GameFile { action: Install, path: \"/data/a.bin.zip\", destination: \"/data/a.bin\", "
            "uncompress: true, "
            "uncompressed_crc32: Some(17), uncompressed_size: Some(4), os: None, compressed_crc32: "
            "Some(5), "
            "compressed_size: Some(-3), target: None }");
  GameFile patch;
  patch.action = Action::Patch;
  patch.path = "/p\"\n";
  patch.destination = "/d";
  patch.os = "OSX";
  patch.target = std::make_shared<const GameFile>(GameFile{});
  EXPECT_EQ(
      patch.debug(),
      "GameFile { action: Patch, path: \"/p\\\"\\n\", destination: \"/d\", uncompress: false, "
      "uncompressed_crc32: None, uncompressed_size: None, os: Some(\"OSX\"), compressed_crc32: "
      "None, "
      "compressed_size: None, target: Some(GameFile { action: Install, path: \"\", destination: "
      "\"\", "
      "uncompress: false, uncompressed_crc32: None, uncompressed_size: None, os: None, "
      "compressed_crc32: None, compressed_size: None, target: None }) }");
  // The two spellings are not interchangeable: the capitalised one is for the debug text, and
  // reading accepts only the lower-case one.
  EXPECT_EQ(action_name(Action::Nochange), "Nochange");
  EXPECT_EQ(action_json(Action::Delete), "delete");
}

TEST(JsonPositionTest, LinesAndColumns) {
  EXPECT_EQ(platform::json::position_of("", 0).column, 0u);
  auto p = platform::json::position_of("ab\ncd\n\nef", 8);
  EXPECT_EQ(p.line, 4u);
  EXPECT_EQ(p.column, 1u);
  // The text always shows a fraction, so a floating point number cannot be taken for an integer in
  // an error message. The case 1e20 is written out without an exponent, and negative zero keeps
  // its sign.
  EXPECT_EQ(platform::json::float_text(1.5), "1.5");
  EXPECT_EQ(platform::json::float_text(1e20), "100000000000000000000.0");
  EXPECT_EQ(platform::json::float_text(-0.0), "-0.0");
  EXPECT_TRUE(platform::text::is_valid_utf8("plain ascii text é 😀"));
  EXPECT_FALSE(platform::text::is_valid_utf8("\xc0\x80"));                  // overlong
  EXPECT_FALSE(platform::text::is_valid_utf8("\xed\xa0\x80"));              // surrogate
  // The bad bytes come after eight plain letters, so a check that stops once the beginning looks
  // valid would miss them.
  EXPECT_FALSE(platform::text::is_valid_utf8("abcdefgh\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace fileherd

namespace fileherd {
namespace {

// The strong hashes are named keys of a record's object form, read by the record rules; the
// array form and the written forms keep the ten fields they always had.
TEST(JsonGameFileSha256Test, ObjectKeysOnlyAndAbsentFromTheWrittenForms) {
  const std::string hex(64, 'c');
  // The text up to extra is 108 bytes long, which is where the columns below come from. Extra must
  // begin with its own comma, as it continues the open record.
  auto file = [](std::string extra) {
    return R"({"version":"1","platform":"p","files":[{"action":"install","path":"/a",)"
           R"("destination":"/a","uncompress":false)" +
           extra + "}],\"patches\":[]}";
  };
  auto read = RemoteManifest::from_json(
      file(R"(,"compressed_sha256":")" + hex + R"(","uncompressed_sha256":null)"));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->files[0].compressed_sha256, hex);
  // A null hash is accepted and leaves the field unset, just like the older optional fields.
  EXPECT_FALSE(read->files[0].uncompressed_sha256);
  const std::string written = game_files_to_json(read->files);
  EXPECT_EQ(written.find("sha256"), std::string::npos) << written;
  EXPECT_EQ(read->files[0].debug().find("sha256"), std::string::npos);

  // The value is checked while the record is read, so the column is the closing quote of the
  // string: 108 bytes, 23 for the comma, key and colon, then 5 for the quoted abc give 136, and 66
  // for the 64 letters and their quotes give 197. A repeated key is refused even when both values
  // are null.
  const RejectCase cases[] = {
      {"upper case", file(R"(,"uncompressed_sha256":")" + std::string(64, 'C') + "\""),
       "invalid value: string \"" + std::string(64, 'C') +
           "\", expected 64 lower-case hexadecimal digits at line 1 column 197"},
      {"short", file(R"(,"uncompressed_sha256":"abc")"),
       "invalid value: string \"abc\", expected 64 lower-case hexadecimal digits at line 1 "
       "column 136"},
      {"number", file(R"(,"compressed_sha256":5)"),
       "invalid type: integer `5`, expected a string at line 1 column 130"},
      {"duplicate", file(R"(,"compressed_sha256":null,"compressed_sha256":null)"),
       "duplicate field `compressed_sha256` at line 1 column 153"},
  };
  for (const RejectCase& c : cases) {
    auto rejected = RemoteManifest::from_json(c.document);
    ASSERT_FALSE(rejected.ok()) << c.name;
    EXPECT_EQ(rejected.error().message(), c.message) << c.name;
  }
  // A publisher's documents carry them, nested targets included, and read back the same.
  RemoteManifest manifest = *read;
  GameFile patch = manifest.files[0];
  // The patch now has both hashes while its target has only the compressed one, so a writer or
  // reader that mixed up the two levels would be caught.
  patch.uncompressed_sha256 = std::string(64, 'd');
  patch.target = std::make_shared<const GameFile>(manifest.files[0]);
  manifest.patches.push_back({"0.9", {patch}});
  const std::string document = records::remote_manifest_to_json(manifest, true, true);
  auto back = RemoteManifest::from_json(document);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // The documents are compared as text because debug() leaves the hashes out, so comparing debug
  // texts would not notice a lost one.
  EXPECT_EQ(records::remote_manifest_to_json(*back, true, true), document);
  ASSERT_EQ(back->patches.size(), 1u);
  EXPECT_EQ(back->patches[0].files[0].uncompressed_sha256, std::string(64, 'd'));
  EXPECT_EQ(back->patches[0].files[0].target->compressed_sha256, hex);
  // The hashes must be asked for: with the default arguments they are left out, although the
  // records hold them.
  EXPECT_EQ(records::remote_manifest_to_json(manifest).find("sha256"), std::string::npos);

  // Eleven or twelve elements are not a record's array form.
  auto longer = RemoteManifest::from_json(
      R"({"version":"1","platform":"p","files":[["install","/a","/b",false,null,null,null,null,)"
      R"(null,null,")" +
      hex + R"("]],"patches":[]})");
  ASSERT_FALSE(longer.ok());
  // Only the start of the message is fixed here, as the point is that an eleventh element is
  // refused and not taken for a hash.
  EXPECT_TRUE(longer.error().message().starts_with("trailing characters"))
      << longer.error().message();
}

// The mode is a named key of the object form: the permission bits, read by the record rules,
// written only in a publisher's form, and skipped by a reader of the older fields alone (an
// older release and an older fileherd read each other's documents as before).
TEST(JsonGameFileModeTest, PermissionBitsReadWrittenAndRefused) {
  auto document = [](const std::string& extra) {
    return R"({"version":"1","platform":"p","files":[{"action":"install","path":"/a",)"
           R"("destination":"/a","uncompress":false)" +
           extra + "}],\"patches\":[]}";
  };
  // The expected mode is an optional because 0 is a valid mode and must not be confused with none
  // given.
  struct ReadCase {
    std::string extra;
    std::optional<std::uint16_t> mode;
  };
  // JSON numbers are decimal, while the expected values are written in octal: 493 is 7 * 64 + 5 *
  // 8 + 5, that is 0755, and 4095 is 07777, the largest value allowed.
  for (const ReadCase& c : {ReadCase{"", std::nullopt}, ReadCase{R"(,"mode":null)", std::nullopt},
                            ReadCase{R"(,"mode":493)", 0755}, ReadCase{R"(,"mode":0)", 0},
                            ReadCase{R"(,"mode":4095)", 07777}}) {
    auto read = RemoteManifest::from_json(document(c.extra));
    ASSERT_TRUE(read.ok()) << c.extra << ": " << read.error().message();
    EXPECT_EQ(read->files[0].mode, c.mode) << c.extra;
  }
  // The columns again start from the 108 bytes before extra: 8 more for the comma, key and colon,
  // then four digits, give 120 for 4096. A text such as 0755 in quotes is refused by its type and
  // is not converted.
  const RejectCase cases[] = {
      {"above the permission bits", document(R"(,"mode":4096)"),
       "invalid value: integer `4096`, expected permission bits from 0 to 4095 at line 1 column "
       "120"},
      {"negative", document(R"(,"mode":-1)"),
       "invalid value: integer `-1`, expected permission bits from 0 to 4095 at line 1 column 118"},
      {"text", document(R"(,"mode":"0755")"),
       "invalid type: string \"0755\", expected i64 at line 1 column 122"},
      {"duplicate", document(R"(,"mode":420,"mode":420)"),
       "duplicate field `mode` at line 1 column 126"},
  };
  for (const RejectCase& c : cases) {
    auto rejected = RemoteManifest::from_json(c.document);
    ASSERT_FALSE(rejected.ok()) << c.name;
    EXPECT_EQ(rejected.error().message(), c.message) << c.name;
  }

  auto read = RemoteManifest::from_json(document(R"(,"mode":493)"));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(game_files_to_json(read->files).find("mode"), std::string::npos);
  EXPECT_EQ(read->files[0].debug().find("mode"), std::string::npos);
  // A publisher's documents carry it, on nested targets too, and read back the same.
  RemoteManifest manifest = *read;
  GameFile patch = manifest.files[0];
  // The outer record gives up its mode while the target, copied from the unchanged file, keeps it.
  // The checks at the end thus show that neither level takes the mode from the other.
  patch.mode.reset();
  patch.target = std::make_shared<const GameFile>(manifest.files[0]);
  manifest.patches.push_back({"0.9", {patch}});
  const std::string written = records::remote_manifest_to_json(manifest, true, true);
  EXPECT_NE(written.find(R"("mode": 493)"), std::string::npos) << written;
  auto back = RemoteManifest::from_json(written);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // A comparison of debug texts would not do here, since debug() does not print the mode.
  EXPECT_EQ(records::remote_manifest_to_json(*back, true, true), written);
  EXPECT_EQ(back->files[0].mode, 0755);
  EXPECT_FALSE(back->patches[0].files[0].mode);
  EXPECT_EQ(back->patches[0].files[0].target->mode, 0755);
}

// A manifest too large for readers in the indented form is written compact, which reads back to
// the same records; one too large even so has no text within the limit.
TEST(JsonManifestFormTest, CompactWhenTheIndentedFormPassesTheLimit) {
  const std::string hex(64, 'e');
  std::string files;
  for (int i = 0; i < 3; ++i) {
    if (i != 0) files += ',';
    // The double braces are how fmt writes a single one. Argument 0 gives each record its own
    // number in the paths, checksums and sizes, and argument 1 fills both hashes.
    files += fmt::format(
        R"({{"action":"install","path":"/d/f{0}","destination":"/d/f{0}","uncompress":false,)"
        R"("compressed_crc32":{0},"compressed_size":{0},"uncompressed_crc32":{0},)"
        R"("uncompressed_size":{0},"compressed_sha256":"{1}","uncompressed_sha256":"{1}"}})",
        i + 1, hex);
  }
  auto read = RemoteManifest::from_json(R"({"version":"1","platform":"p","files":[)" + files +
                                        R"(],"patches":[]})");
  ASSERT_TRUE(read.ok()) << read.error().message();
  RemoteManifest manifest = *read;
  manifest.patches.push_back({"0.9", {manifest.files[1]}});
  // Runs with the patches written and without them. Both texts are read back below, and reading
  // refuses a manifest without a patches key, so the key has to be there in both.
  for (const bool with_patches : {false, true}) {
    const std::string indented = records::remote_manifest_to_json(manifest, with_patches, true);
    const std::string compact = records::remote_manifest_to_json(
        manifest, with_patches, true, platform::json::Writer::Form::Compact);
    // Looking for any space or line feed works as a test of the compact form only because no value
    // in this manifest contains one.
    EXPECT_EQ(compact.find_first_of("\n "), std::string::npos) << compact;
    EXPECT_LT(compact.size(), indented.size()) << compact;
    auto back = RemoteManifest::from_json(compact);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Writing the records again in the indented form gives a comparison that includes the hashes
    // and the patches.
    EXPECT_EQ(records::remote_manifest_to_json(*back, with_patches, true), indented);

    struct Case {
      std::uint64_t limit;
      std::optional<std::string> text;
    };
    // The limit is inclusive. At exactly the indented size that form is kept, and one byte less
    // switches to the compact text. At exactly the compact size that still fits, and one byte less
    // leaves no text, reported as an empty optional. The second case relies on the compact text
    // being the shorter one, which is checked above.
    for (const Case& c : {Case{indented.size(), indented}, Case{indented.size() - 1, compact},
                          Case{compact.size(), compact}, Case{compact.size() - 1, std::nullopt}}) {
      // This function is given no flag for the hashes, yet its texts must equal those written with
      // the flag set: it produces the publisher's form.
      EXPECT_EQ(records::remote_manifest_text_within(manifest, with_patches, c.limit), c.text)
          << c.limit;
    }
  }
}

}  // namespace
}  // namespace fileherd
