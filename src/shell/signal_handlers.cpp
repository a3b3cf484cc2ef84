/*
 * Pairs each handler id with a weak reference to its instance, so that disconnect_all disconnects
 * only instances not yet finalized.
 */
#include "shell/signal_handlers.h"

namespace launcher_shell {

void SignalHandlers::connect(gpointer instance, const char* signal, GCallback callback,
                             gpointer data) {
  Handler& handler = handlers_.emplace_back();
  g_weak_ref_init(&handler.instance, instance);
  handler.id = g_signal_connect(instance, signal, callback, data);
}

void SignalHandlers::disconnect_all() {
  for (Handler& handler : handlers_) {
    // The strong reference keeps the instance alive across the disconnect. Null means it was
    // already finalized.
    if (gpointer instance = g_weak_ref_get(&handler.instance)) {
      g_signal_handler_disconnect(instance, handler.id);
      g_object_unref(instance);
    }
    g_weak_ref_clear(&handler.instance);
  }
  handlers_.clear();
}

}  // namespace launcher_shell
