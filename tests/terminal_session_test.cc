// Drives the program through a pseudo-terminal, as an operator at a console:
// each answer is typed only once its prompt is on the screen, so a prompt
// that is not flushed before a read makes the session stall and fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "program_runner.h"
#include "screen_texts.h"

namespace gradcal_test {
namespace {

long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

class terminal_session {
 public:
  terminal_session() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      return;
    }
    const std::string slave_name = ptsname(master_);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      const int slave = open(slave_name.c_str(), O_RDWR);
      termios mode{};
      tcgetattr(slave, &mode);
      mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // "\n" stays "\n"
      mode.c_lflag |= ECHO | ICANON;
      tcsetattr(slave, TCSANOW, &mode);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      close(slave);
      close(master_);
      execl(program_path(), program_path(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  ~terminal_session() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) {
      close(master_);
    }
  }

  terminal_session(const terminal_session&) = delete;
  terminal_session& operator=(const terminal_session&) = delete;

  bool started() const { return master_ >= 0 && pid_ > 0; }

  // Reads the screen until it ends with `text`; false after 10 s without it.
  bool wait_for(const std::string& text) {
    const long deadline = now_ms() + 10000;
    while (!ends_with(text)) {
      const long left = deadline - now_ms();
      if (left <= 0 || !read_some(static_cast<int>(left))) {
        return false;
      }
    }
    return true;
  }

  void type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
  }

  // Returns true when the program is still running after `ms` milliseconds.
  bool still_running_after(int ms) {
    const long deadline = now_ms() + ms;
    while (now_ms() < deadline) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        return false;
      }
      read_some(10);
    }
    return true;
  }

  // Waits up to 10 s for the program to end; returns its exit status, or
  // -1 when it did not end normally in time.
  int exit_status() {
    if (!exited_ && still_running_after(10000)) {
      return -1;
    }
    while (read_some(50)) {
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  const std::string& screen() const { return screen_; }

 private:
  bool ends_with(const std::string& text) const {
    return screen_.size() >= text.size() &&
           screen_.compare(screen_.size() - text.size(), text.size(), text) ==
               0;
  }

  bool read_some(int timeout_ms) {
    pollfd ready = {master_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0) {
      return false;
    }
    char block[4096];
    const ssize_t n = read(master_, block, sizeof block);
    if (n <= 0) {
      return false;
    }
    screen_.append(block, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string screen_;
};

// The screen of the worked run, with the operator's entries as the terminal
// echoes them.
const std::string worked_screen =
    "Which phantom is in use?\n"
    "  1. F2 axially\n"
    "  2. F2 vertically\n"
    "  3. ACR phantom\n"
    "  4. Other\n"
    "Press number to select:  3\n"
    " Selected 3\n"
    "Give the old gradient normalization values.\n"
    "  grdunt:  0.8\n"
    "  grnorm:  1.02\n"
    "  grnorm.002:  0.98\n"
    "Measured phantom size in X/0 direction [mm]: 192.5\n"
    "Measured phantom size in Z/1 direction [mm]: 191\n"
    "Measured phantom size in Y/2 direction [mm]: 147\n"
    "New gradient calibration values are:\n"
    "  grdunt = 0.804211\n"
    "  grnorm[0] = 1.012052\n"
    "  grnorm[1] = 1.000000\n"
    "  grnorm[2] = 0.991860\n"
    "press enter to continue";

struct exchange {
  std::string prompt;
  std::string answer;
};

const exchange worked_exchanges[] = {
    {select_prompt, "3\n"},    {grdunt_prompt, "0.8\n"},
    {grnorm_prompt, "1.02\n"}, {grnorm2_prompt, "0.98\n"},
    {x_prompt, "192.5\n"},     {z_prompt, "191\n"},
};

TEST(TerminalSession, WorkedRunStepByStep) {
  terminal_session session;
  ASSERT_TRUE(session.started());
  for (const exchange& step : worked_exchanges) {
    ASSERT_TRUE(session.wait_for(step.prompt))
        << "no prompt \"" << step.prompt << "\"; screen so far:\n"
        << session.screen();
    session.type(step.answer);
  }
  ASSERT_TRUE(session.wait_for(y_prompt)) << session.screen();
  session.type("147\n");
  ASSERT_TRUE(session.wait_for(pause_prompt)) << session.screen();
  EXPECT_EQ(session.screen(), worked_screen);

  // The line break after 147 is taken by the first read of the pause; the
  // program must then wait for Enter.
  EXPECT_TRUE(session.still_running_after(500))
      << "ended without waiting for Enter";
  session.type("\n");
  EXPECT_EQ(session.exit_status(), 0);
  EXPECT_EQ(session.screen(), worked_screen + "\n");
}

// A blank after the last entry is taken by the pause with the line break,
// and the program ends without another Enter.
TEST(TerminalSession, BlankAfterLastEntryEndsThePause) {
  terminal_session session;
  ASSERT_TRUE(session.started());
  ASSERT_TRUE(session.wait_for(select_prompt)) << session.screen();
  session.type("3\n");
  ASSERT_TRUE(session.wait_for(grdunt_prompt)) << session.screen();
  session.type("0.8 1.02 0.98 192.5 191 147 \n");
  ASSERT_TRUE(session.wait_for(pause_prompt)) << session.screen();
  EXPECT_EQ(session.exit_status(), 0);
}

// A rejected selection prints nothing: the program goes on waiting.
TEST(TerminalSession, SelectionOutsideTheMenuIsReadAgainSilently) {
  terminal_session session;
  ASSERT_TRUE(session.started());
  ASSERT_TRUE(session.wait_for(select_prompt)) << session.screen();
  const std::string before = session.screen();
  session.type("5\n");
  EXPECT_TRUE(session.still_running_after(300));
  EXPECT_EQ(session.screen(), before + "5\n");
  session.type("0\n-1\n");
  EXPECT_TRUE(session.still_running_after(300));
  EXPECT_EQ(session.screen(), before + "5\n0\n-1\n");
  session.type("2\n");
  ASSERT_TRUE(session.wait_for(grdunt_prompt)) << session.screen();
  EXPECT_EQ(session.screen(), before + "5\n0\n-1\n2\n" + selected("2") +
                                  old_values_heading + grdunt_prompt);
}

}  // namespace
}  // namespace gradcal_test
