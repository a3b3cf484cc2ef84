// The termination signals the launcher ends on: SIGTERM, SIGINT and SIGHUP. A signal that
// arrives ends the application as a closed window does, so that every plugin's `on_exit` runs
// (pending saves reach the disk, downloaded packages are deleted); afterwards the process ends
// by that signal, as it would have without the watch.
//
// A signal the process was started with ignored stays ignored: whoever started it (`nohup`, a
// script running it in the background, a session manager) asked for exactly that, so the
// launcher outlives its terminal or the terminal's Ctrl-C there.
//
// Main thread only: the watches are sources of the default main context.
#pragma once

#include <array>
#include <functional>

#include <glib.h>

namespace launcher_shell {

class TerminationSignals {
 public:
  // Watches each of the three signals whose disposition is not SIG_IGN now. Make it before
  // anything of the process changes those dispositions, so that "now" is the start. The first
  // signal that arrives runs `on_signal` once, on the main loop; later ones are swallowed.
  explicit TerminationSignals(std::function<void()> on_signal);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // The first signal that arrived, or 0.
  int received() const { return received_; }

  // Ends the process by the signal that arrived, with that signal's default action. Returns
  // only when none arrived.
  void end_by_received() const;

 private:
  struct Watch {
    TerminationSignals* owner = nullptr;
    int signal = 0;
    guint source = 0;  // 0: not watched (ignored at start)
  };
  std::array<Watch, 3> watches_;
  std::function<void()> on_signal_;
  int received_ = 0;
};

}  // namespace launcher_shell
