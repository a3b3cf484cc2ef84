// The executable's start-up: configuration, the shell's builder with its plugins, the
// application context built on a thread of its own, and the GTK main loop.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "commands/config.h"
#include "lib.h"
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
