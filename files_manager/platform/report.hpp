// The report of a failure that ends a program, as both programs write it on standard error: one
// text line ("ErrorCode: <name>. Error: <long form>") or one JSON object, and the driver that
// writes it once and ends the process with its status.
//
// Written over a status and a name, never over a program's own codes: each program turns its
// code into these two (the client's ErrorCode, the publisher's Code) and reports through here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/log.hpp"

namespace fileherd::platform::report {

// A failure as it is reported: the exit status that goes with it, its code's name and the error.
struct Coded {
  int status = 0;
  std::string name;
  Error error;
};

// "ErrorCode: <name>. Error: <long form>\n".
std::string text(const Coded& failure);

// The members of the JSON report after "message": "code" (the status), "name", "causes" (the
// chain after the outermost message), then the error's details as further keys ("url", "path",
// "neededBytes", ...), numbers as numbers.
std::string json_fields(const Coded& failure);

// {"event": "error", "schemaVersion": <log::kSchemaVersion>, "message": "<outermost>", <fields>}
// on one line, without a line break.
std::string json(const Coded& failure);

// The report in `format`, line break included: what standard error receives.
std::string report_of(const Coded& failure, log::Format format);

// The report of a job that the stop signal `signal_number` ended: status 128 + the number,
// "Interrupted", "Stopped by signal <name>".
Coded interrupted(int signal_number);

// Ends the process at once after the one report of `failure` on standard error, with its status.
// Once a stop signal has come, whatever failed afterwards is its consequence: the report is the
// signal's (interrupted). `before`, when given, sees the failure that is reported first (the
// client writes its last JSON log records there). Standard output is flushed; worker threads may
// still exist, so the process ends by _exit and never runs static destructors.
[[noreturn]] void finish(const Coded& failure, log::Format format,
                         const std::function<void(const Coded& reported)>& before = {});

}  // namespace fileherd::platform::report
