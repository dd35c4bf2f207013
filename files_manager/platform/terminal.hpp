// Secrets typed or stored by a person: a password read from the terminal without echo, or the
// first line of a file that holds one (for jobs that run without a terminal, such as CI).
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace fileherd::platform::terminal {

// Writes `prompt` to the terminal open on `tty`, reads one line with echo turned off (restored
// afterwards, also when the read fails) and ends the prompt's line. The line break is not part
// of the password. An error when `tty` is not a terminal or the input ends before a line does.
Result<std::string> read_password(int tty, std::string_view prompt);

// The same on the process's controlling terminal (/dev/tty), whatever its standard streams are.
Result<std::string> read_password(std::string_view prompt);

// Whether the process has a controlling terminal that read_password could ask on. A job started
// by CI or a service has none.
bool has_terminal();

// The first line of the file at `path` without its line break ("\n" or "\r\n"): the form in
// which `echo secret > file` and secret stores write a password. At most 64 KiB are read.
Result<std::string> password_from_file(const std::string& path);

}  // namespace fileherd::platform::terminal
