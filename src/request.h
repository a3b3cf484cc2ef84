// What the core sees of the desktop shell: a command request, the application handle that
// emits events to the page, and a responder that answers a request exactly once.
// The shell fills these; the core never includes a GTK or WebKit header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace launcher_lib {

// Delivers events to every listener of every page. Safe to call from any thread.
class Emitter {
 public:
  virtual ~Emitter() = default;
  // `payload_json` is the payload as JSON text (for example a compact object in field order,
  // or "null").
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

using AppHandle = std::shared_ptr<Emitter>;

// Answers one request once. The first answer wins; later calls are ignored. Dropping a
// responder that never answered sends nothing (the caller decides what that means).
// Safe to use from any thread; the callback runs on the thread that answers.
class Responder {
 public:
  using Callback = std::move_only_function<void(bool success, nlohmann::json value)>;

  Responder() = default;
  explicit Responder(Callback callback) : callback_(std::move(callback)) {}
  Responder(Responder&&) = default;
  Responder& operator=(Responder&&) = default;

  void resolve(nlohmann::json value) { answer(true, std::move(value)); }
  void reject(nlohmann::json value) { answer(false, std::move(value)); }
  bool answered() const { return !callback_; }

 private:
  void answer(bool success, nlohmann::json value) {
    if (!callback_)
      return;
    auto callback = std::move(callback_);
    callback_ = nullptr;
    callback(success, std::move(value));
  }
  Callback callback_;
};

using RawBytes = std::vector<std::uint8_t>;

// One command request as the shell delivers it.
struct CommandRequest {
  std::string name;
  // Normally a JSON object of named arguments; the shell may deliver raw bytes instead.
  std::variant<nlohmann::json, RawBytes> args = nlohmann::json::object();
  AppHandle app;
  Responder responder;
};

}  // namespace launcher_lib
