/*
 * Puts a GLib Unix signal source on the default main context for each termination signal not
 * ignored at start. The first signal that arrives is latched into received_ and fires the callback
 * once. end_by_received later restores that signal's default action and raises it again.
 */
#include "shell/termination_signals.h"

#include <glib-unix.h>

#include <csignal>

namespace launcher_shell {
namespace {

bool ignored(int signal) {
  struct sigaction current {};
  // A null new action only reads the current disposition and leaves it unchanged.
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> on_signal)
    : on_signal_(std::move(on_signal)) {
  constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  for (std::size_t i = 0; i < watches_.size(); ++i) {
    Watch& watch = watches_[i];
    watch.owner = this;
    watch.signal = kSignals[i];
    if (ignored(watch.signal))
      continue;
    watch.source = g_unix_signal_add(
        watch.signal,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Watch*>(data);
          if (w->owner->received_ == 0) {
            w->owner->received_ = w->signal;
            if (w->owner->on_signal_)
              w->owner->on_signal_();
          }
          // Keeping the source lets GLib go on catching later signals, which are swallowed instead
          // of ending the process.
          return G_SOURCE_CONTINUE;
        },
        &watch);
  }
}

TerminationSignals::~TerminationSignals() {
  for (const Watch& watch : watches_)
    if (watch.source)
      g_source_remove(watch.source);
}

void TerminationSignals::end_by_received() const {
  if (received_ == 0)
    return;
  // GLib's handler is still installed, so without SIG_DFL the raise would only reach the watch.
  std::signal(received_, SIG_DFL);
  std::raise(received_);
}

}  // namespace launcher_shell
