// The executable's start-up: configuration, the shell's builder with its plugins, the
// application context built on a thread of its own, and the GTK main loop.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "commands/config.h"
#include "dispatcher.h"
#include "os/error.h"
#include "os/process.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/context.h"
#include "shell/plugins/dialog.h"
#include "shell/plugins/opener.h"
#include "shell/plugins/process.h"
#include "shell/plugins/store.h"
#include "shell/plugins/updater.h"

namespace launcher_lib {
namespace {

constexpr std::size_t kContextStack = 8u * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);
}

// True when the process was started with `flag` among its arguments.
bool has_argument(std::string_view flag) {
  const auto arguments = os::own_arguments();
  return arguments.size() > 1 &&
         std::ranges::find(arguments.begin() + 1, arguments.end(), flag) != arguments.end();
}

// `--help` and `--version` are answered before anything else, so that they work without a
// display and whatever the built-in configuration holds. Of the other arguments only
// `--automation` means something (see run); the rest are ignored.
void answer_information_options() {
  if (has_argument("--help")) {
    const auto arguments = os::own_arguments();
    const std::string program = arguments.empty()
                                    ? std::string("quillan-launcher")
                                    : std::filesystem::path(arguments[0]).filename().string();
    fmt::print(
        "Usage: {} [--automation]\n"
        "Opens the {} window, which installs, updates and starts the game.\n"
        "\n"
        "  --automation  let WebKitWebDriver drive the window (for tests)\n"
        "  --help        print this help and exit\n"
        "  --version     print the version and exit\n",
        program, launcher_shell::kProductName);
  } else if (has_argument("--version")) {
    fmt::print("{} {}\n", launcher_shell::kProductName, launcher_shell::kVersion);
  } else {
    return;
  }
  // A version or help text that could not be written is a failure, as for any command.
  std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

struct ContextJob {
  const launcher_shell::AssetSet* assets;
  std::optional<launcher_shell::AppContext> context;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  auto context = launcher_shell::build_context(job->assets);
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    fatal("the generated application context failed while it was being created");
  }
  job->context.emplace(std::move(*context));
  return nullptr;
}

// Builds the application context on a thread with an 8 MiB stack and waits for it.
launcher_shell::AppContext make_context() {
  ContextJob job{&launcher_shell::embedded_assets(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    fatal(std::string("unable to create thread with 8MiB stack: ") + os::error_text(rc));
  pthread_setname_np(thread, "context-create");
  pthread_join(thread, nullptr);
  if (!job.context)
    fatal("the generated application context failed while it was being created");
  return std::move(*job.context);
}

}  // namespace

void run() {
  answer_information_options();
  commands::config::init_config();

  launcher_shell::Builder builder;
  builder.plugin(launcher_shell::make_opener_plugin())
      .plugin(launcher_shell::make_updater_plugin())
      .plugin(launcher_shell::make_store_plugin())
      .plugin(launcher_shell::make_process_plugin())
      .plugin(launcher_shell::make_dialog_plugin())
      .invoke_handler(&dispatch);

  launcher_shell::AppContext context = make_context();
  launcher_shell::RunOptions options{.automation = has_argument("--automation")};
  if (auto ran = builder.run(std::move(context), options); !ran)
    fatal("error while running the launcher application: " + ran.error());
}

}  // namespace launcher_lib
