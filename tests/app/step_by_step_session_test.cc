// Drives the program step by step, as an operator at a console or a program
// that talks to it would: each answer is typed only once its prompt is on the
// screen, so a prompt that is not flushed before a read makes the session
// stall and fail.
//
// Both connections matter. On a pseudo-terminal, glibc flushes a
// line-buffered standard output by itself before reading a terminal, so
// there a missing flush goes unseen; through pipes standard output is fully
// buffered, and only the program's own flush puts a prompt on the screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "app/screen_texts.h"
#include "support/program_runner.h"

namespace gradcal_test {
namespace {

long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

enum class connection {
  terminal,  // all three streams on a pseudo-terminal that echoes
  pipes,     // standard input and output pipes, standard error a file
};

// The program, started with no arguments, and the two ends the test talks to
// it through: the keys it reads and the screen it writes.
class session {
 public:
  explicit session(connection how) {
    if (how == connection::terminal) {
      start_on_terminal();
    } else {
      start_on_pipes();
    }
  }

  ~session() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close_keys();
    close_screen();
  }

  session(const session&) = delete;
  session& operator=(const session&) = delete;

  bool started() const { return screen_fd_ >= 0 && keys_fd_ >= 0 && pid_ > 0; }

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

  // Types `keys`; false when they could not all be written.
  bool type(const std::string& keys) {
    std::size_t written = 0;
    while (written < keys.size()) {
      const ssize_t n =
          write(keys_fd_, keys.data() + written, keys.size() - written);
      if (n <= 0) {
        return false;
      }
      written += static_cast<std::size_t>(n);
    }
    return true;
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

  // Stops reading the screen, as a reader that goes away.
  void close_screen() {
    if (screen_fd_ >= 0 && screen_fd_ != keys_fd_) {
      (void)close(screen_fd_);
    }
    screen_fd_ = -1;
  }

  // Ends the input, as at the end of a script.
  void close_keys() {
    if (keys_fd_ >= 0) {
      (void)close(keys_fd_);
    }
    keys_fd_ = -1;
  }

  const std::string& screen() const { return screen_; }

  // Standard error through pipes; on the terminal it is part of the screen.
  std::string errors() const { return err_.contents(); }

 private:
  void start_on_terminal() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      return;
    }
    screen_fd_ = keys_fd_ = master;
    const std::string slave_name = ptsname(master);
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
      close(master);
      execl(program_path(), program_path(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  void start_on_pipes() {
    int keys_pipe[2] = {-1, -1};
    int screen_pipe[2] = {-1, -1};
    if (pipe(keys_pipe) != 0 || pipe(screen_pipe) != 0) {
      return;
    }
    // Typing into a program that has already ended must fail, not kill us.
    (void)signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, keys_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, screen_pipe[1], 1);
    for (const int fd :
         {keys_pipe[0], keys_pipe[1], screen_pipe[0], screen_pipe[1]}) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_.path(),
                                     O_WRONLY | O_TRUNC, 0);
    pid_ = start_program({}, actions);
    posix_spawn_file_actions_destroy(&actions);
    (void)close(keys_pipe[0]);
    (void)close(screen_pipe[1]);
    keys_fd_ = keys_pipe[1];
    screen_fd_ = screen_pipe[0];
  }

  bool ends_with(const std::string& text) const {
    return screen_.size() >= text.size() &&
           screen_.compare(screen_.size() - text.size(), text.size(), text) ==
               0;
  }

  bool read_some(int timeout_ms) {
    pollfd ready = {screen_fd_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0) {
      return false;
    }
    char block[4096];
    const ssize_t n = read(screen_fd_, block, sizeof block);
    if (n <= 0) {
      return false;
    }
    screen_.append(block, static_cast<std::size_t>(n));
    return true;
  }

  int screen_fd_ = -1;
  int keys_fd_ = -1;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string screen_;
  temporary_file err_;
};

// One step of the worked run: what the program writes, ending with a
// prompt, and the answer typed to it.
struct exchange {
  std::string written;
  std::string answer;
};

const exchange worked_exchanges[] = {
    {menu + select_prompt, "3\n"},
    {selected("3") + old_values_heading + grdunt_prompt, "0.8\n"},
    {grnorm_prompt, "1.02\n"},
    {grnorm2_prompt, "0.98\n"},
    {x_prompt, "192.5\n"},
    {z_prompt, "191\n"},
    {y_prompt, "147\n"},
};

class StepByStep : public testing::TestWithParam<connection> {
 protected:
  // A terminal echoes what is typed; pipes do not.
  std::string echoed(const std::string& answer) const {
    return GetParam() == connection::terminal ? answer : "";
  }
};

TEST_P(StepByStep, WorkedRun) {
  session program(GetParam());
  ASSERT_TRUE(program.started());
  std::string screen;
  for (const exchange& step : worked_exchanges) {
    screen += step.written;
    ASSERT_TRUE(program.wait_for(step.written))
        << "no prompt \"" << step.written << "\"; screen so far:\n"
        << program.screen();
    ASSERT_EQ(program.screen(), screen);
    ASSERT_TRUE(program.type(step.answer));
    screen += echoed(step.answer);
  }
  screen += worked_results + pause_prompt;
  ASSERT_TRUE(program.wait_for(pause_prompt))
      << "no closing pause; screen so far:\n"
      << program.screen();
  EXPECT_EQ(program.screen(), screen);

  // The pause drops the rest of the line of 147, its line break, and must
  // then wait for Enter.
  EXPECT_TRUE(program.still_running_after(500))
      << "ended without waiting for Enter";
  ASSERT_TRUE(program.type("\n"));
  EXPECT_EQ(program.exit_status(), 0);
  EXPECT_EQ(program.screen(), screen + echoed("\n"));
  EXPECT_EQ(program.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Connections, StepByStep,
                         testing::Values(connection::terminal,
                                         connection::pipes),
                         [](const testing::TestParamInfo<connection>& info) {
                           return info.param == connection::terminal
                                      ? "pseudo_terminal"
                                      : "pipes";
                         });

// Whatever follows the last value on its line, the closing pause still waits
// for Enter: the results stay on the screen. Text on that line gets a
// warning before the results; on the terminal it is part of the screen.
TEST(ClosingPause, WaitsForEnterWhateverEndsTheLastLine) {
  const struct {
    connection via;
    const char* last_line;
    std::string diagnostics;
  } cases[] = {
      {connection::terminal, "147 \n", ""},
      {connection::terminal, "147 more\n", not_used("more")},
      {connection::pipes, "147 \n", ""},
      {connection::pipes, "147\r\n", ""},
      {connection::pipes, "147\t \r\n", ""},
      {connection::pipes, "147 more\n", not_used("more")},
      {connection::pipes, "147 .5\r\n", not_used(".5")},
  };
  for (const auto& c : cases) {
    const bool terminal = c.via == connection::terminal;
    SCOPED_TRACE(std::string(terminal ? "terminal" : "pipes") +
                 ", last line \"" + c.last_line + "\"");
    session program(c.via);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.wait_for(select_prompt)) << program.screen();
    ASSERT_TRUE(program.type("3\n0.8 1.02 0.98 192.5 191 "));
    ASSERT_TRUE(program.type(c.last_line));
    std::string ending = terminal ? c.diagnostics : "";
    ending += worked_results;
    ending += pause_prompt;
    ASSERT_TRUE(program.wait_for(ending)) << program.screen();
    EXPECT_TRUE(program.still_running_after(500))
        << "ended without waiting for Enter";
    ASSERT_TRUE(program.type("\n"));
    EXPECT_EQ(program.exit_status(), 0);
    EXPECT_EQ(program.errors(), terminal ? "" : c.diagnostics);
  }
}

// When the screen and the diagnostics share a terminal, a diagnostic that
// follows a prompt begins on a line of its own, unless the operator's Enter
// has already ended that line. Ctrl-D (\x04) ends the input, or, after text
// on a line, passes the text on without a line break.
TEST(TerminalSession, DiagnosticAfterAPromptBeginsOnALineOfItsOwn) {
  const std::string first_values = "3\n0.8\n1.02\n0.98\n";
  const struct {
    const char* what;
    std::string typed_first;  // typed once the selection prompt is shown
    std::string prompt;       // waited for before `keys` are typed
    std::string keys;
    std::string ending;  // what the screen then ends with
    int exit_status;     // -1: still waiting for input
  } cases[] = {
      {"Ctrl-D at the selection", "", select_prompt, "\x04",
       select_prompt + "\n" + input_ended, 1},
      {"Ctrl-D at X/0", first_values, x_prompt, "\x04",
       x_prompt + "\n" + input_ended, 1},
      {"an entry that Enter ended", "", select_prompt, "abc\n",
       select_prompt + "abc\n" + not_a_number("abc") + select_prompt, -1},
      {"an entry that Ctrl-D ended", "", select_prompt, "abc\x04\x04",
       select_prompt + "abc\n" + not_a_number("abc") + select_prompt + "\n" +
           input_ended,
       1},
      // The rest of a line typed before the prompt: its Enter was echoed
      // before the prompt, not after it.
      {"a unit after a blank", first_values, x_prompt, "192.5 mm\n",
       x_prompt + "192.5 mm\n" + z_prompt + "\n" + not_a_number("mm") +
           z_prompt,
       -1},
      {"two values on the line of the last", first_values + "192.5\n", z_prompt,
       "191 147 x\n",
       z_prompt + "191 147 x\n" + y_prompt + "\n" + not_used("x") +
           worked_results + pause_prompt,
       -1},
      {"a unit on a line of its own", first_values + "192.5\n", z_prompt,
       "191mm\n", z_prompt + "191mm\n" + unit_after("191mm", "191") + z_prompt,
       -1},
      {"text after the last value, then Enter", first_values + "192.5\n191\n",
       y_prompt, "147 .5\n",
       y_prompt + "147 .5\n" + not_used(".5") + worked_results + pause_prompt,
       -1},
      {"text after the last value, then Ctrl-D", first_values + "192.5\n191\n",
       y_prompt, "147 .5\x04\x04",
       y_prompt + "147 .5\n" + not_used(".5") + worked_results + pause_prompt,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session program(connection::terminal);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.wait_for(select_prompt)) << program.screen();
    ASSERT_TRUE(program.type(c.typed_first));
    ASSERT_TRUE(program.wait_for(c.prompt)) << program.screen();
    ASSERT_TRUE(program.type(c.keys));
    ASSERT_TRUE(program.wait_for(c.ending)) << program.screen();
    if (c.exit_status < 0) {
      EXPECT_TRUE(program.still_running_after(300));
      EXPECT_TRUE(program.wait_for(c.ending)) << "more on the screen";
    } else {
      EXPECT_EQ(program.exit_status(), c.exit_status);
      EXPECT_EQ(program.screen().substr(
                    program.screen().size() -
                    std::min(program.screen().size(), c.ending.size())),
                c.ending);
    }
  }
}

// Through pipes nothing is added: standard error holds the message alone.
TEST(PipeSession, InputEndedAtAPrompt) {
  session program(connection::pipes);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.type("3\n0.8\n1.02\n0.98\n"));
  ASSERT_TRUE(program.wait_for(x_prompt)) << program.screen();
  program.close_keys();
  EXPECT_EQ(program.exit_status(), 1);
  EXPECT_EQ(program.screen(),
            menu + select_prompt + selected("3") +
                value_prompts.substr(0, value_prompts.find(z_prompt)));
  EXPECT_EQ(program.errors(), input_ended);
}

// A rejected selection prints nothing: the program goes on waiting.
TEST(TerminalSession, SelectionOutsideTheMenuIsReadAgainSilently) {
  session program(connection::terminal);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for(select_prompt)) << program.screen();
  const std::string before = program.screen();
  ASSERT_TRUE(program.type("5\n"));
  EXPECT_TRUE(program.still_running_after(300));
  EXPECT_EQ(program.screen(), before + "5\n");
  ASSERT_TRUE(program.type("0\n-1\n"));
  EXPECT_TRUE(program.still_running_after(300));
  EXPECT_EQ(program.screen(), before + "5\n0\n-1\n");
  ASSERT_TRUE(program.type("2\n"));
  ASSERT_TRUE(program.wait_for(grdunt_prompt)) << program.screen();
  EXPECT_EQ(program.screen(), before + "5\n0\n-1\n2\n" + selected("2") +
                                  old_values_heading + grdunt_prompt);
}

// The screen goes away after the last question: the results are lost, and
// the program must say so and fail.
TEST(PipeSession, ScreenLostAfterTheLastQuestion) {
  session program(connection::pipes);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.type("3\n0.8\n1.02\n0.98\n192.5\n191\n"));
  ASSERT_TRUE(program.wait_for(y_prompt)) << program.screen();
  program.close_screen();
  // The program may already have ended, so typing may fail.
  (void)program.type("147\n\n");
  program.close_keys();
  EXPECT_EQ(program.exit_status(), 1);
  EXPECT_EQ(program.errors(), output_lost);
}

}  // namespace
}  // namespace gradcal_test
