// Passwords from the terminal without echo, or from the first line of a file.
#include "platform/terminal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fs.hpp"

namespace fileherd::platform::terminal {
namespace {

constexpr std::size_t kLimit = 64 * 1024;

// A password is not kept in memory longer than it must: what held it is overwritten first.
void wipe(std::string& text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

}  // namespace

Result<std::string> read_password(int tty, std::string_view prompt) {
  termios saved{};
  if (::tcgetattr(tty, &saved) != 0)
    return Error::from_errno(errno).context("Failed to read the password: no terminal");
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the line break still shows, so the next output starts a line
  // Echo off (and what was typed before the question discarded) before the prompt shows: input
  // that answers the prompt, typed or pasted at once, must never meet the flush.
  if (::tcsetattr(tty, TCSAFLUSH, &quiet) != 0)
    return Error::from_errno(errno).context("Failed to read the password");
  if (auto written = fs::write_all(tty, prompt); !written) {
    ::tcsetattr(tty, TCSAFLUSH, &saved);
    return std::move(written).error().context("Failed to read the password");
  }
  std::string line;
  int failure = 0;
  bool ended = false;
  while (line.size() < kLimit) {
    char c = 0;
    const ssize_t n = ::read(tty, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno;
    if (n <= 0 || c == '\n') {
      ended = n == 1;
      break;
    }
    line += c;
  }
  ::tcsetattr(tty, TCSAFLUSH, &saved);
  if (failure != 0) {
    wipe(line);
    return Error::from_errno(failure).context("Failed to read the password");
  }
  if (!ended) {
    wipe(line);
    return Error("Failed to read the password: the input ended before a line did");
  }
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

Result<std::string> read_password(std::string_view prompt) {
  auto tty = fs::open("/dev/tty", O_RDWR | O_NOCTTY);
  if (!tty) return std::move(tty).error().context("Failed to read the password: no terminal");
  return read_password(tty->get(), prompt);
}

bool has_terminal() {
  auto tty = fs::open("/dev/tty", O_RDWR | O_NOCTTY);
  return tty && ::isatty(tty->get()) == 1;
}

Result<std::string> password_from_file(const std::string& path) {
  auto file = fs::open_regular(path, true);
  if (!file) return std::move(file).error().context(fmt::format("Failed to open {}", path));
  std::vector<std::uint8_t> buffer(kLimit);
  auto n = fs::read_full(file->get(), buffer);
  if (!n) return std::move(n).error().context(fmt::format("Failed to read {}", path));
  std::string text(reinterpret_cast<const char*>(buffer.data()), *n);
  std::fill(buffer.begin(), buffer.end(), 0);
  const std::size_t end = text.find('\n');
  std::string password = text.substr(0, end);
  wipe(text);
  if (password.ends_with('\r')) password.pop_back();
  return password;
}

}  // namespace fileherd::platform::terminal
