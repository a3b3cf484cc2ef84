#include "commands/task.h"

#include <memory>

#include "runtime/runtime.h"

namespace launcher_lib::commands {

namespace {

Answer run_body(TaskBody& body, CommandRequest& request) {
  try {
    return body(request);
  } catch (...) {
    return std::unexpected(std::string(runtime::kBackgroundTaskFailed));
  }
}

// A request on its way through a task. Whatever happens to the task, the page gets an
// answer: a task destroyed before it ran answers "background task failed".
struct PendingCommand {
  CommandRequest request;
  TaskBody body;

  ~PendingCommand() {
    try {
      if (!request.responder.answered())
        request.responder.reject(std::string(runtime::kBackgroundTaskFailed));
    } catch (...) {
      // Nothing more can be told to the page; never end the process from a worker.
    }
  }
};

}  // namespace

void respond(Responder& responder, Answer answer) {
  if (answer)
    responder.resolve(std::move(*answer));
  else
    responder.reject(nlohmann::json(std::move(answer.error())));
}

void run_now(CommandRequest& request, Body body) {
  TaskBody task_body(body);
  respond(request.responder, run_body(task_body, request));
}

void spawn_command(CommandRequest request, TaskBody body) {
  auto pending = std::make_unique<PendingCommand>(std::move(request), std::move(body));
  // The handle is dropped on purpose: the task answers through the responder.
  (void)runtime::spawn([pending = std::move(pending)]() mutable {
    respond(pending->request.responder, run_body(pending->body, pending->request));
  });
}

}  // namespace launcher_lib::commands
