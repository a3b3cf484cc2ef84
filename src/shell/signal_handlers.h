// Signal handlers connected on behalf of one owner (an object whose address is the handlers'
// data). Each is disconnected when the owner goes, that is when this set is destroyed, unless
// its instance was finalized first; so no signal reaches an owner that is gone.
// Main thread only.
#pragma once

#include <list>

#include <glib-object.h>

namespace launcher_shell {

class SignalHandlers {
 public:
  SignalHandlers() = default;
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;
  ~SignalHandlers() { disconnect_all(); }

  // g_signal_connect(instance, signal, callback, data), remembered for disconnection.
  void connect(gpointer instance, const char* signal, GCallback callback, gpointer data);
  void disconnect_all();

 private:
  struct Handler {
    GWeakRef instance;  // registered by address: the list never moves its nodes
    gulong id = 0;
  };
  std::list<Handler> handlers_;
};

}  // namespace launcher_shell
