// The failure report both programs write: its text and JSON forms and the publisher's joining
// the client's shape.
#include "platform/report.hpp"

#include <gtest/gtest.h>

#include "error.hpp"
#include "failure.hpp"

namespace fileherd {
namespace {

using platform::Error;
namespace report = platform::report;

// The status, name and error of a Coded failure reach both forms, but the details reach the JSON
// alone.
TEST(ReportTest, TextAndJsonFormsWithDetails) {
  // The context text becomes the message and the wrapped error becomes a cause. The details are
  // attached to the outer error, first path and then neededBytes, and the JSON keeps that order.
  const report::Coded failure{
      40, "Write",
      Error::with_context("Failed to write", Error("No space left on device"))
          .detail("path", "/site/1.0")
          .detail("neededBytes", std::uint64_t{1024})};
  EXPECT_EQ(
      report::text(failure),
      "ErrorCode: Write. Error: Failed to write\n\nCaused by:\n    No space left on device\n");
  // Details follow "causes" as top-level keys, not as a nested object. The integer detail is
  // written bare, as 1024, while the path is quoted.
  EXPECT_EQ(report::json(failure),
            R"({"event": "error", "schemaVersion": 1, "message": "Failed to write", "code": 40, )"
            R"("name": "Write", "causes": ["No space left on device"], "path": "/site/1.0", )"
            R"("neededBytes": 1024})");
  // The JSON form has no line end of its own, so report_of adds one. The text form already ends in
  // a newline and passes through unchanged.
  EXPECT_EQ(report::report_of(failure, platform::log::Format::Json), report::json(failure) + "\n");
  EXPECT_EQ(report::report_of(failure, platform::log::Format::Text), report::text(failure));
  // The status is 128 plus the signal number: 128 + 2 = 130.
  const report::Coded stopped = report::interrupted(2);
  EXPECT_EQ(stopped.status, 130);
  EXPECT_EQ(report::text(stopped), "ErrorCode: Interrupted. Error: Stopped by signal SIGINT\n");
}

// The publisher's report has the client's shape: the same keys, in the same order, for the same
// status, name and error.
TEST(ReportTest, PublisherReportHasTheClientsShape) {
  const Error error = Error::with_context("Failed", Error("why")).detail("path", "/p");
  const publish::Failure published{publish::Code::BuildDirectory, error};
  EXPECT_EQ(published.json(),
            R"({"event": "error", "schemaVersion": 1, "message": "Failed", "code": 20, )"
            R"("name": "BuildDirectory", "causes": ["why"], "path": "/p"})");
  EXPECT_EQ(published.text(), "ErrorCode: BuildDirectory. Error: Failed\n\nCaused by:\n    why\n");
  // The signal passed to json() decides the code: 128 + 15 = 143. An error without a cause still
  // writes "causes", as an empty list.
  EXPECT_EQ(publish::Failure({publish::Code::Interrupted, Error("Stopped")}).json(15),
            R"({"event": "error", "schemaVersion": 1, "message": "Stopped", "code": 143, )"
            R"("name": "Interrupted", "causes": []})");
  const ErrorWithCode client{ErrorCode::FileInstallDownload, error};
  EXPECT_EQ(client.json(), report::json(report::Coded{50, "FileInstallDownload", error}));
}

}  // namespace
}  // namespace fileherd
