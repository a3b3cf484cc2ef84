// Test helpers for the command interface: a responder whose answer can be awaited, and a
// request builder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "request.h"

namespace launcher_test {

struct Answered {
  bool success = false;
  nlohmann::json value;
  std::thread::id thread;  // the thread that answered
  int count = 0;           // how many answers arrived (a responder answers once)
};

// Collects the answer of one request.
class AnswerSlot {
 public:
  AnswerSlot();

  // A responder that stores its answer here. Call once per slot.
  launcher_lib::Responder responder();

  // The answer, if one has arrived.
  std::optional<Answered> peek() const;

  // Waits for the answer; a missing answer after a generous grace period fails the test
  // (a guard against hangs, not a timing check) and yields nullopt.
  std::optional<Answered> wait(std::chrono::seconds grace = std::chrono::seconds(60)) const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::optional<Answered> answer;
  };
  std::shared_ptr<State> state_;
};

// A request named `name` with JSON arguments, answered into `slot`.
launcher_lib::CommandRequest make_request(std::string name, nlohmann::json args, AnswerSlot& slot,
                                          launcher_lib::AppHandle app = nullptr);

}  // namespace launcher_test
