#include "dispatcher.h"

#include <span>
#include <string_view>

#include "commands/args.h"
#include "commands/config.h"
#include "commands/download.h"
#include "commands/files.h"
#include "commands/game.h"
#include "commands/task.h"

namespace launcher_lib {

namespace {

using commands::Answer;
using commands::Body;
using commands::to_answer;
using commands::args::with_string;
using commands::args::with_value;

enum class Run { AtOnce, Task };

struct Command {
  std::string_view name;
  Run run;
  Body body;
};

// The program's own commands, matched by the exact name (case-sensitive, no trimming): the
// page sends them as written. Comparing string views compares their lengths first, so a scan
// of this short table selects by length, then by text, with no switch to keep in step with
// it. `get_config` only reads the set-once `CONFIG`, so it is answered at once on the main
// thread; every other command may block and runs as a task. A name missing here is answered
// "Command {} not found" by the shell.
constexpr Command kCommands[] = {
    {"get_config", Run::AtOnce,
     [](CommandRequest& r) -> Answer {
       return with_string(r, "key",
                          [](std::string key) { return commands::config::get_config(key); });
     }},
    {"start_game", Run::Task,
     [](CommandRequest& r) -> Answer {
       return with_string(r, "clientName", [](std::string name) {
         return to_answer(commands::game::start_game(name));
       });
     }},
    {"apply_update", Run::Task,
     [](CommandRequest& r) { return to_answer(commands::download::apply_update(r.app)); }},
    {"clean_client", Run::Task,
     [](CommandRequest& r) -> Answer {
       return with_value(r, "manifest", [](nlohmann::json manifest) {
         return to_answer(commands::files::clean_client(manifest));
       });
     }},
    {"repair_client", Run::Task,
     [](CommandRequest& r) { return to_answer(commands::download::repair_client(r.app)); }},
    {"start_download", Run::Task,
     [](CommandRequest& r) { return to_answer(commands::download::start_download(r.app)); }},
    {"has_staged_update", Run::Task,
     [](CommandRequest&) { return to_answer(commands::download::has_staged_update()); }},
    {"read_client_files", Run::Task,
     [](CommandRequest&) { return to_answer(commands::files::read_client_files()); }},
    {"get_graphics_engine", Run::Task,
     [](CommandRequest&) { return to_answer(commands::game::get_graphics_engine()); }},
};

const Command* find_command(std::string_view name) {
  for (const Command& command : std::span(kCommands)) {
    if (command.name == name)
      return &command;
  }
  return nullptr;
}

}  // namespace

bool dispatch(CommandRequest request) {
  const Command* command = find_command(request.name);
  if (command == nullptr)
    return false;
  if (command->run == Run::AtOnce)
    commands::run_now(request, command->body);
  else
    commands::spawn_command(std::move(request), command->body);
  return true;
}

}  // namespace launcher_lib
