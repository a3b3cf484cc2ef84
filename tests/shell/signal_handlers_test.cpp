// Handlers connected for an owner: none reaches the owner once it is gone, and
// an instance finalized before its owner is left alone.
#include "shell/signal_handlers.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell/gref.h"

namespace {

using launcher_shell::GRef;
using launcher_shell::SignalHandlers;

void count(GSimpleAction*, GVariant*, gpointer calls) {
  ++*static_cast<int*>(calls);
}

class SignalHandlersTest : public ::testing::Test {
 protected:
  // A disconnection of a stale handler or instance shows as a GLib warning or critical.
  void SetUp() override {
    g_log_set_always_fatal(
        GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  }
  static void activate(GSimpleAction* action) { g_action_activate(G_ACTION(action), nullptr); }
};

TEST_F(SignalHandlersTest, NoSignalReachesAnOwnerThatIsGone) {
  GRef<GSimpleAction> action(g_simple_action_new("a", nullptr));
  int calls = 0;
  {
    SignalHandlers handlers;
    handlers.connect(action.get(), "activate", G_CALLBACK(count), &calls);
    activate(action.get());
    EXPECT_EQ(calls, 1);
  }
  activate(action.get());
  EXPECT_EQ(calls, 1) << "the handler went with its owner";
}

TEST_F(SignalHandlersTest, AnInstanceFinalizedFirstIsSkipped) {
  int calls = 0;
  SignalHandlers handlers;
  GRef<GSimpleAction> kept(g_simple_action_new("kept", nullptr));
  {
    GRef<GSimpleAction> gone(g_simple_action_new("gone", nullptr));
    handlers.connect(gone.get(), "activate", G_CALLBACK(count), &calls);
    handlers.connect(kept.get(), "activate", G_CALLBACK(count), &calls);
  }
  handlers.disconnect_all();
  activate(kept.get());
  EXPECT_EQ(calls, 0);
}

}  // namespace
