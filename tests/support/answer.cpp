/*
 * AnswerSlot collects the single answer of a command request so a test can check it at once or
 * block until it arrives. Its State sits behind a shared pointer that each responder lambda also
 * holds, so a responder can still answer after the slot itself is gone. The first answer is stored
 * under the mutex with the answering thread and a count of 1, then waiters are woken. make_request
 * puts a slot's responder into a new CommandRequest.
 */
#include "support/answer.h"

#include <gtest/gtest.h>

namespace launcher_test {

AnswerSlot::AnswerSlot() : state_(std::make_shared<State>()) {}

launcher_lib::Responder AnswerSlot::responder() {
  return launcher_lib::Responder([state = state_](bool success, nlohmann::json value) {
    {
      std::lock_guard lock(state->mutex);
      // A repeat answer only raises the count and leaves the first value in place.
      if (state->answer) {
        ++state->answer->count;
        return;
      }
      state->answer = Answered{success, std::move(value), std::this_thread::get_id(), 1};
    }
    // Notified after the lock is released, so a woken waiter does not block on the mutex again.
    state->arrived.notify_all();
  });
}

std::optional<Answered> AnswerSlot::peek() const {
  std::lock_guard lock(state_->mutex);
  return state_->answer;
}

std::optional<Answered> AnswerSlot::wait(std::chrono::seconds grace) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->arrived.wait_for(lock, grace, [&] { return state_->answer.has_value(); })) {
    ADD_FAILURE() << "the request was never answered";
    return std::nullopt;
  }
  return state_->answer;
}

launcher_lib::CommandRequest make_request(std::string name, nlohmann::json args, AnswerSlot& slot,
                                          launcher_lib::AppHandle app) {
  launcher_lib::CommandRequest request;
  request.name = std::move(name);
  request.args = std::move(args);
  request.app = std::move(app);
  request.responder = slot.responder();
  return request;
}

}  // namespace launcher_test
