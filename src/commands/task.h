// How a command body is run and answered: at once on the calling thread (`run_now`), or as a
// task on the task pool (`spawn_command`). Either way the request's responder is answered
// exactly once: success with the body's result as JSON (null when it returns nothing), or
// failure with the body's error text as a JSON string. A body that throws, or a task that is
// dropped before it runs, answers "background task failed". Nothing here throws.
#pragma once

#include <concepts>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "request.h"

namespace launcher_lib::commands {

// A command's result: the JSON value to answer with, or its error text.
using Answer = std::expected<nlohmann::json, std::string>;

// A command body: reads its arguments from the request (see args.h) and runs the command.
using Body = Answer (*)(CommandRequest& request);
using TaskBody = std::move_only_function<Answer(CommandRequest& request)>;

// Converts a command function's result into an Answer: std::expected<void, …> gives null,
// std::expected<T, …> and a plain T give T serialised as JSON.
inline Answer to_answer(std::expected<void, std::string> result) {
  if (!result)
    return std::unexpected(std::move(result.error()));
  return nlohmann::json(nullptr);
}

template <class T>
Answer to_answer(std::expected<T, std::string> result) {
  if (!result)
    return std::unexpected(std::move(result.error()));
  return nlohmann::json(std::move(*result));
}

template <class T>
concept JsonSerialisable = std::constructible_from<nlohmann::json, T>;

template <JsonSerialisable T>
Answer to_answer(T&& value) {
  return nlohmann::json(std::forward<T>(value));
}

// Answers `responder` with `answer`.
void respond(Responder& responder, Answer answer);

// Runs `body` on the calling thread and answers before returning.
void run_now(CommandRequest& request, Body body);

// Moves `request` into a new task that runs `body` and answers; returns at once. The task's
// handle is dropped: nothing waits for it.
void spawn_command(CommandRequest request, TaskBody body);

}  // namespace launcher_lib::commands
