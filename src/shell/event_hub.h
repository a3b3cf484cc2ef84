// Page event listeners and the emitter that delivers events to them.
//
// Pages register listeners through "plugin:event|listen" with a callback id made by
// `window.__SHELL__.transformCallback`; an emitted event is delivered to every listener of its
// name as `window.__SHELL__.__run(handler, {event, id, payload})`, evaluated in the page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "request.h"
#include "shell/plugin.h"

namespace launcher_shell {

struct Listener {
  std::string event;
  std::string target;  // "" for any target, else the window / web-view label it listens on
  std::uint32_t id = 0;
  std::uint64_t handler = 0;
};

// The listener table. Thread-safe.
class EventHub {
 public:
  // Runs `script` in the page of `label`; set by the shell, called on the main thread.
  using Evaluate = std::function<void(std::string_view label, std::string script)>;
  explicit EventHub(Evaluate evaluate) : evaluate_(std::move(evaluate)) {}

  std::uint32_t listen(std::string event, std::string target, std::uint64_t handler);
  void unlisten(std::string_view event, std::uint32_t id);
  // Drops every listener: the page that registered them is gone, and the page loaded in its
  // place registers its own.
  void clear();

  // Delivers to every listener of `event` (target "" = all pages; else only listeners whose
  // target is "" or `target`). `payload_json` must be JSON text. Any thread: the delivery is
  // posted to the main loop.
  void emit(std::string_view event, std::string_view payload_json, std::string_view target = {});

  // The script that runs one listener's callback (for tests and the hub itself).
  static std::string delivery_script(const Listener& l, std::string_view payload_json);

  // Event names: non-empty, letters, digits, "-", "/", ":" and "_" only.
  static bool valid_event_name(std::string_view name);

 private:
  void deliver(std::string event, std::string payload, std::string target);
  std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint32_t next_id_ = 1;
  Evaluate evaluate_;
};

// The core's `Emitter` over the hub.
class HubEmitter : public launcher_lib::Emitter {
 public:
  explicit HubEmitter(std::shared_ptr<EventHub> hub) : hub_(std::move(hub)) {}
  void emit(std::string_view event, std::string_view payload_json) override {
    hub_->emit(event, payload_json);
  }

 private:
  std::shared_ptr<EventHub> hub_;
};

// The "event" group: listen, unlisten, emit, emit_to.
PluginPtr make_event_group(std::shared_ptr<EventHub> hub);

}  // namespace launcher_shell
