// The client's error codes, names, long forms and reports; the publisher's status names.
#include "error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>

#include "failure.hpp"
#include "platform/json.hpp"

namespace fileherd {
namespace {

// Moves `r` onto the value at `keys`, object by object from the document's top; false when a
// key is missing or the text is not an object there.
bool descend(platform::json::Reader& r, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (r.peek() != '{' || !r.begin_object()) return false;
    bool found = false;
    while (auto next = r.next_key()) {
      const bool wanted = *next == key;
      if (!r.colon()) return false;
      if (wanted) {
        found = true;
        break;
      }
      r.skip_value();
    }
    if (!found) return false;
  }
  return true;
}

std::string schema_text(std::string_view file) {
  std::ifstream in(std::string(FILEHERD_SOURCE_DIR) + "/docs/" + std::string(file));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The schema's status names are the program's own list, so a launcher that validates the report
// of any failure (ManifestSignature's too) accepts it: every name error_code_name gives, and no
// other, once, taken by the failure, the error record and the report alike.
TEST(ErrorTest, EventSchemaNamesEveryStatusTheProgramReports) {
  std::set<std::string> from_code;
  for (int value = 0; value <= 255; ++value) {
    const std::string_view name = error_code_name(static_cast<ErrorCode>(value));
    if (name != "Unknown") from_code.emplace(name);
  }
  ASSERT_TRUE(from_code.count("ManifestSignature"));
  const std::string schema = schema_text("events.schema.json");
  ASSERT_FALSE(schema.empty());

  platform::json::Reader r(schema);
  ASSERT_TRUE(descend(r, {"$defs", "common", "statusName", "enum"})) << r.error_text();
  ASSERT_TRUE(r.begin_array());
  std::multiset<std::string> from_schema;
  while (r.next_element()) from_schema.insert(r.read_string());
  ASSERT_FALSE(r.failed()) << r.error_text();
  EXPECT_EQ(std::set<std::string>(from_schema.begin(), from_schema.end()), from_code);
  EXPECT_EQ(from_schema.size(), from_code.size()) << "a name given twice";

  for (std::string_view holder : {"failure", "error", "report"}) {
    platform::json::Reader at(schema);
    ASSERT_TRUE(descend(at, {"$defs", holder, "properties", "name", "$ref"})) << holder;
    EXPECT_EQ(at.read_string(), "#/$defs/common/statusName") << holder;
  }
}

// The names of the statuses in `schema`'s list, each as often as it is listed.
std::multiset<std::string> schema_status_names(const std::string& schema) {
  platform::json::Reader r(schema);
  std::multiset<std::string> names;
  EXPECT_TRUE(descend(r, {"$defs", "common", "statusName", "enum"})) << r.error_text();
  if (r.failed() || !r.begin_array()) return names;
  while (r.next_element()) names.insert(r.read_string());
  EXPECT_FALSE(r.failed()) << r.error_text();
  return names;
}

// The publisher's report names its status by the same list: every name code_name gives, and
// no other, once.
TEST(ErrorTest, PublishEventSchemaNamesEveryStatusThePublisherReports) {
  std::set<std::string> from_code;
  for (int value = 0; value <= 255; ++value) {
    const std::string_view name = publish::code_name(static_cast<publish::Code>(value));
    if (name != "Unknown") from_code.emplace(name);
  }
  ASSERT_TRUE(from_code.count("CheckUnreadable"));
  const std::string schema = schema_text("publish-events.schema.json");
  ASSERT_FALSE(schema.empty());
  const std::multiset<std::string> from_schema = schema_status_names(schema);
  EXPECT_EQ(std::set<std::string>(from_schema.begin(), from_schema.end()), from_code);
  EXPECT_EQ(from_schema.size(), from_code.size()) << "a name given twice";
  platform::json::Reader at(schema);
  ASSERT_TRUE(descend(at, {"$defs", "report", "properties", "name", "$ref"}));
  EXPECT_EQ(at.read_string(), "#/$defs/common/statusName");
}

TEST(ErrorTest, LongFormShapes) {
  struct Case {
    Error error;
    std::string expected;
  };
  // A single cause is indented by four spaces without a number; from two causes on they are
  // numbered from 0, outermost first. Further lines of a numbered cause line up with its first
  // character: "b" stands after seven spaces, the width of "    0: ".
  const Case cases[] = {
      {Error("Found files to download in verify mode"), "Found files to download in verify mode"},
      {Error::with_context("Failed to validate gameVersion", Error("Invalid gameVersion:    ")),
       "Failed to validate gameVersion\n\nCaused by:\n    Invalid gameVersion:    "},
      {Error::with_context("outer", Error::with_context("middle", Error("inner"))),
       "outer\n\nCaused by:\n    0: middle\n    1: inner"},
      {Error::with_context("outer", Error("line one\nline two")),
       "outer\n\nCaused by:\n    line one\n    line two"},
      {Error::with_context("outer", Error::with_context("a\nb", Error("c"))),
       "outer\n\nCaused by:\n    0: a\n       b\n    1: c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.long_form(), c.expected);
}

TEST(ErrorTest, NumberedCausesAreRightAlignedInFiveColumns) {
  Error e("c11");
  // Wraps c11 in c10, then c9, down to c0. So c0 is the headline and c1 to c11 are causes 0 to 10,
  // just enough for one index of two digits. Index 10 then gets three leading spaces where 0 gets
  // four, which keeps the colons in one column.
  for (int i = 10; i >= 0; --i) e = std::move(e).context(fmt::format("c{}", i));
  std::string text = e.long_form();
  EXPECT_NE(text.find("\n    0: c1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n   10: c11"), std::string::npos) << text;
}

TEST(ErrorTest, DebugFormAndNames) {
  ErrorWithCode e{ErrorCode::FilePatchCrc, Error("CRC mismatch of patched file. File: \"/x\"")};
  EXPECT_EQ(
      e.debug(),
      "ErrorWithCode { code: FilePatchCrc, error: CRC mismatch of patched file. File: \"/x\" }");
  // This value is also the process exit status, so renumbering the enum changes what callers of
  // the program see.
  EXPECT_EQ(static_cast<int>(ErrorCode::TaskRunner), 100);
  EXPECT_EQ(error_code_name(ErrorCode::LocalManifestReadCheckIfFileExists),
            "LocalManifestReadCheckIfFileExists");
  EXPECT_EQ(Error::from_errno(ENOENT).message(), "No such file or directory");
}

TEST(ErrorTest, JsonReport) {
  ErrorWithCode failure =
      with_code(ErrorCode::FileInstallDownload,
                Error::with_context("Request failed: \"http://h/x\"",
                                    Error::with_context("Couldn't connect", Error("two\nlines"))));
  EXPECT_EQ(failure.json(), R"({"event": "error", "schemaVersion": 1, "message": "Request failed: )"
                            R"(\"http://h/x\"", "code": 50, "name": "FileInstallDownload", )"
                            R"("causes": ["Couldn't connect", "two\nlines"]})");
  EXPECT_EQ(with_code(ErrorCode::VerifyFoundFilesToDownload,
                      Error("Found files to download in verify mode"))
                .json(),
            R"({"event": "error", "schemaVersion": 1, )"
            R"("message": "Found files to download in verify mode", "code": 70, )"
            R"("name": "VerifyFoundFilesToDownload", "causes": []})");
  // "code" is the exit status, also for the two codes whose status is not their value.
  EXPECT_EQ(with_code(ErrorCode::GameDirectoryBusy, Error("busy")).json_fields(),
            R"("code": 60, "name": "GameDirectoryBusy", "causes": [])");
  EXPECT_EQ(with_code(ErrorCode::Interrupted, Error("Stopped by signal SIGTERM")).json_fields(15),
            R"("code": 143, "name": "Interrupted", "causes": [])");
}

// Where a failure happened travels with it through the context the callers add; the innermost
// fact under a key is the one kept.
TEST(ErrorTest, DetailsSurviveContextAndBecomeReportKeys) {
  Error inner = Error("Connection refused").detail("url", "http://h/x").detail("httpStatus", 503);
  Error outer = Error::with_context("Failed to fetch manifest", std::move(inner))
                    .detail("url", "http://other/")
                    .detail("path", "/g/\"q\"");
  ASSERT_EQ(outer.details().size(), 3u);
  EXPECT_EQ(outer.details()[0].text, "http://h/x");
  EXPECT_EQ(outer.details()[1].number, 503u);
  EXPECT_EQ(with_code(ErrorCode::RemoteManifestFetch, std::move(outer)).json_fields(),
            R"("code": 30, "name": "RemoteManifestFetch", "causes": ["Connection refused"], )"
            R"("url": "http://h/x", "httpStatus": 503, "path": "/g/\"q\"")");
}

// The exit status is the code's value, except for the two codes that are not plain failures.
TEST(ErrorTest, ExitStatuses) {
  struct Case {
    ErrorCode code;
    int signal_number;
    int status;
    std::string_view name;
  };
  for (auto c : {Case{ErrorCode::ParsingArguments, 0, 10, "ParsingArguments"},
                 Case{ErrorCode::ManifestSignature, 0, 32, "ManifestSignature"},
                 Case{ErrorCode::FileInstallCrc, 0, 53, "FileInstallCrc"},
                 Case{ErrorCode::TaskRunner, 0, 100, "TaskRunner"},
                 Case{ErrorCode::GameDirectoryBusy, 0, 60, "GameDirectoryBusy"},
                 Case{ErrorCode::Interrupted, 15, 143, "Interrupted"},
                 Case{ErrorCode::Interrupted, 2, 130, "Interrupted"},
                 Case{ErrorCode::Interrupted, 1, 129, "Interrupted"}}) {
    EXPECT_EQ(exit_status(c.code, c.signal_number), c.status) << c.name;
    EXPECT_EQ(error_code_name(c.code), c.name);
  }
}

}  // namespace
}  // namespace fileherd
