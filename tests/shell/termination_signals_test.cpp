// The termination signals in a child process, as a launcher started by `nohup` or from a
// terminal gets them: one ignored at start stays ignored, the others end the child through the
// callback and then by the signal itself.
#include "shell/termination_signals.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using launcher_shell::TerminationSignals;
using namespace std::chrono_literals;

// A child that ignores `ignored`, watches the signals and reports on `report`: 'r' once it
// watches, 'c' when the callback ran; after the loop it ends by the signal received.
pid_t start_child(const std::vector<int>& ignored, int report) {
  pid_t pid = fork();
  if (pid != 0)
    return pid;
  // As started: the three at their default unless this case ignores them, whatever the test
  // runner's own dispositions are.
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    std::signal(signal, SIG_DFL);
  for (int signal : ignored)
    std::signal(signal, SIG_IGN);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    TerminationSignals signals([&] {
      (void)!write(report, "c", 1);
      g_main_loop_quit(loop);
    });
    (void)!write(report, "r", 1);
    g_main_loop_run(loop);
    signals.end_by_received();
  }
  _exit(3);  // the loop ended without a signal
}

char read_report(int fd) {
  char c = 0;
  return read(fd, &c, 1) == 1 ? c : 0;
}

struct Case {
  const char* name;
  std::vector<int> ignored;
  std::vector<int> survived;  // sent first, one by one; the child must still run after each
  int ends_by;
};

TEST(TerminationSignals, IgnoredAtStartStaysIgnoredTheOthersEndTheProcess) {
  const Case cases[] = {
      {"nohup: SIGHUP survived, SIGTERM ends", {SIGHUP}, {SIGHUP}, SIGTERM},
      {"background of a script: SIGINT survived, SIGHUP ends", {SIGINT}, {SIGINT}, SIGHUP},
      {"both ignored: SIGHUP and SIGINT survived, SIGTERM ends",
       {SIGHUP, SIGINT},
       {SIGHUP, SIGINT},
       SIGTERM},
      {"nothing ignored: SIGHUP ends", {}, {}, SIGHUP},
      {"nothing ignored: SIGINT ends", {}, {}, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t pid = start_child(c.ignored, pipe_fds[1]);
    ASSERT_GT(pid, 0);
    close(pipe_fds[1]);
    ASSERT_EQ(read_report(pipe_fds[0]), 'r');
    for (int signal : c.survived) {
      kill(pid, signal);
      std::this_thread::sleep_for(300ms);
      int status = 0;
      EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended by signal " << signal;
    }
    kill(pid, c.ends_by);
    EXPECT_EQ(read_report(pipe_fds[0]), 'c') << "the callback ran first";
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.ends_by) << "status " << status;
    close(pipe_fds[0]);
  }
}

}  // namespace
