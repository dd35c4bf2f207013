// Passwords from a real pseudo-terminal and from files.
#include "platform/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace fileherd {
namespace {

namespace terminal = platform::terminal;

// A pseudo-terminal pair: what is written to `controller` is typed on `tty`.
struct Pty {
  Pty() {
    controller = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0) std::abort();
    tty = ::open(::ptsname(controller), O_RDWR | O_NOCTTY);
    if (tty < 0) std::abort();
  }
  ~Pty() {
    ::close(tty);
    ::close(controller);
  }
  // What the terminal showed so far.
  std::string shown() const {
    std::string out;
    char buffer[256];
    const int flags = ::fcntl(controller, F_GETFL);
    ::fcntl(controller, F_SETFL, flags | O_NONBLOCK);
    for (ssize_t n; (n = ::read(controller, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::fcntl(controller, F_SETFL, flags);
    return out;
  }
  int controller = -1, tty = -1;
};

TEST(Terminal, PasswordIsReadWithoutEchoAndEchoComesBack) {
  Pty pty;
  // Typed once the prompt has turned echo off: what was typed before is discarded, as getpass
  // does, so that keys pressed early never become the password.
  std::thread typist([&pty] {
    termios now{};
    while (::tcgetattr(pty.tty, &now) == 0 && (now.c_lflag & ECHO))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)!::write(pty.controller, "correct horse\n", 14);
  });
  auto password = terminal::read_password(pty.tty, "Password: ");
  typist.join();
  ASSERT_TRUE(password.ok()) << password.error().long_form();
  EXPECT_EQ(*password, "correct horse");
  const std::string shown = pty.shown();
  EXPECT_TRUE(shown.starts_with("Password: ")) << shown;
  EXPECT_EQ(shown.find("horse"), std::string::npos) << shown;
  termios now{};
  ASSERT_EQ(::tcgetattr(pty.tty, &now), 0);
  EXPECT_TRUE(now.c_lflag & ECHO);
}

// An answer typed (or pasted) the moment the prompt appears is read, never discarded with the
// typeahead that went before the question: echo goes off, and the flush is done, before it shows.
TEST(Terminal, AnswerTypedAsSoonAsThePromptShowsIsRead) {
  for (int round = 0; round < 20; ++round) {
    Pty pty;
    std::atomic<bool> answered{false};
    std::thread typist([&pty, &answered] {
      std::string shown;
      char buffer[64];
      while (shown.find("Password: ") == std::string::npos) {
        const ssize_t n = ::read(pty.controller, buffer, sizeof buffer);
        if (n <= 0) return;
        shown.append(buffer, static_cast<std::size_t>(n));
      }
      (void)!::write(pty.controller, "correct horse\n", 14);
      // A lost answer would leave the reader waiting: a second line ends it as a failure.
      for (int i = 0; i < 200 && !answered; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!answered) (void)!::write(pty.controller, "lost\n", 5);
    });
    auto password = terminal::read_password(pty.tty, "Password: ");
    answered = true;
    typist.join();
    ASSERT_TRUE(password.ok()) << password.error().long_form();
    EXPECT_EQ(*password, "correct horse") << "round " << round;
  }
}

TEST(Terminal, NotATerminalIsAnError) {
  fileherd::testing::TempDir dir;
  fileherd::testing::write_file(dir / "f", "x\n");
  const int fd = ::open((dir / "f").c_str(), O_RDWR);
  auto password = terminal::read_password(fd, "Password: ");
  ::close(fd);
  ASSERT_FALSE(password.ok());
  EXPECT_TRUE(password.error().message().starts_with("Failed to read the password"));
}

TEST(Terminal, PasswordFileGivesItsFirstLine) {
  fileherd::testing::TempDir dir;
  struct Case {
    std::string content, password;
  };
  for (const Case& c : {Case{"secret\n", "secret"}, Case{"secret\r\nsecond line\n", "secret"},
                        Case{"no line break", "no line break"}, Case{"\n", ""}}) {
    fileherd::testing::write_file(dir / "password", c.content);
    auto password = terminal::password_from_file((dir / "password").string());
    ASSERT_TRUE(password.ok()) << c.content;
    EXPECT_EQ(*password, c.password) << c.content;
  }
  EXPECT_FALSE(terminal::password_from_file((dir / "missing").string()).ok());
}

}  // namespace
}  // namespace fileherd
