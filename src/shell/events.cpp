/*
 * Listeners live in one mutex-guarded list: `listen` adds entries, `unlisten` removes them and
 * `clear` empties the list. `emit` can be called from any thread. It copies its arguments into a
 * job for the default main context, where `deliver` snapshots the matching listeners under the
 * lock and then, with the lock released, evaluates one script per listener in that listener's
 * page. `EventGroup` turns the page commands listen, unlisten, emit and emit_to into these calls,
 * checking the event name and the numeric arguments first.
 */
#include "shell/events.h"

#include <algorithm>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "shell/plugin_host.h"

namespace launcher_shell {

// The id is taken and the counter advanced under the same lock, so concurrent callers never
// receive the same id; one handler registered twice gets two entries with distinct ids.
std::uint32_t EventHub::listen(std::string event, std::string target, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  std::uint32_t id = next_id_++;
  listeners_.push_back({std::move(event), std::move(target), id, handler});
  return id;
}

// Only an entry matching both the event and the id is removed; an unknown pair removes nothing and
// reports nothing.
void EventHub::unlisten(std::string_view event, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.event == event && l.id == id; });
}

void EventHub::clear() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

// Empty names fail, and g_ascii_isalnum accepts only ASCII letters and digits, so any byte of 128
// or above fails. For example "app:ready" passes and "app ready" fails.
bool EventHub::valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// With handler 7, event "a", id 3 and payload {"x":1} the result is
// window.__SHELL__&&window.__SHELL__.__run(7,{event:"a",id:3,payload:{"x":1}}); and the leading
// check makes it do nothing on a page without the API.
std::string EventHub::delivery_script(const Listener& l, std::string_view payload_json) {
  // The event name is re-encoded as a JSON string; the payload is JSON text already.
  return "window.__SHELL__&&window.__SHELL__.__run(" + std::to_string(l.handler) +
         ",{event:" + nlohmann::json(l.event).dump() + ",id:" + std::to_string(l.id) +
         ",payload:" + std::string(payload_json) + "});";
}

// The views are copied into the heap job because the caller's buffers need not outlive this call;
// the destroy notify frees the job once the callback has run.
void EventHub::emit(std::string_view event, std::string_view payload_json,
                    std::string_view target) {
  struct Job {
    EventHub* hub;
    std::string event, payload, target;
  };
  auto* job = new Job{this, std::string(event), std::string(payload_json), std::string(target)};
  // The hub lives as long as the application, which outlives the main loop's pending jobs.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        // The strings can be moved out because returning G_SOURCE_REMOVE means the callback runs
        // only once.
        j->hub->deliver(std::move(j->event), std::move(j->payload), std::move(j->target));
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
}

// A listener matches when its event is equal and either side's target is empty or both labels are
// equal. For example, an emit to "settings" reaches listeners targeted at "" or "settings" but not
// those targeted at "main". Listeners added or removed after the snapshot do not affect this
// delivery.
void EventHub::deliver(std::string event, std::string payload, std::string target) {
  std::vector<Listener> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_)
      if (l.event == event && (target.empty() || l.target.empty() || l.target == target))
        matching.push_back(l);
  }
  // A listener registered without a target is evaluated in the page labelled "main".
  for (const auto& l : matching)
    evaluate_(l.target.empty() ? std::string_view("main") : std::string_view(l.target),
              delivery_script(l, payload));
}

namespace {

// For example, {"kind":"X","label":"prefs"} yields "prefs". {"label":"prefs"} yields "" because
// the kind defaults to "Any". Null, numbers and a non-string label also yield "", which means all
// targets.
std::string target_label(const nlohmann::json& target) {
  // A target is a label string, or {kind, label} where kind "Any" means every page.
  if (target.is_string())
    return target.get<std::string>();
  if (target.is_object()) {
    auto kind = target.value("kind", std::string("Any"));
    if (kind == "Any" || !target.contains("label"))
      return "";
    if (target.contains("label") && target["label"].is_string())
      return target["label"].get<std::string>();
  }
  return "";
}

// A non-negative integer member (parsed JSON holds these as unsigned; built values as signed).
bool is_id(const nlohmann::json& a, const char* key) {
  if (!a.contains(key))
    return false;
  const auto& v = a[key];
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

class EventGroup : public Plugin {
 public:
  explicit EventGroup(std::shared_ptr<EventHub> hub) : hub_(std::move(hub)) {}
  std::string_view name() const override { return "event"; }

  // Returns false only for commands it does not know; every other path answers the responder and
  // returns true. The event name is checked before the other arguments, so a bad name is the error
  // reported.
  bool handle(PluginCall& call) override {
    const auto& a = call.args;
    // A missing or non-string event becomes the empty string, which valid_event_name rejects.
    auto event = a.is_object() && a.contains("event") && a["event"].is_string()
                     ? a["event"].get<std::string>()
                     : std::string();
    if (call.command == "listen" || call.command == "unlisten" || call.command == "emit" ||
        call.command == "emit_to") {
      if (!EventHub::valid_event_name(event)) {
        call.responder.reject(
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
        return true;
      }
    }
    if (call.command == "listen") {
      if (!is_id(a, "handler")) {
        call.responder.reject("invalid args `handler` for command `listen`: expected a number");
        return true;
      }
      // Without a target member the value is null, so the label is "" and the listener receives
      // events sent to any target.
      auto id = hub_->listen(event, target_label(a.value("target", nlohmann::json())),
                             a["handler"].get<std::uint64_t>());
      call.responder.resolve(id);
    } else if (call.command == "unlisten") {
      if (!is_id(a, "eventId")) {
        call.responder.reject("invalid args `eventId` for command `unlisten`: expected a number");
        return true;
      }
      hub_->unlisten(event, a["eventId"].get<std::uint32_t>());
      call.responder.resolve(nullptr);
    } else if (call.command == "emit" || call.command == "emit_to") {
      // The payload is turned back into JSON text, and a missing payload becomes null;
      // delivery_script inserts this text verbatim.
      std::string payload = a.contains("payload") ? a["payload"].dump() : "null";
      // Plain emit always uses the empty target and so reaches every matching listener; emit_to
      // with kind "Any" does the same.
      std::string target =
          call.command == "emit_to" ? target_label(a.value("target", nlohmann::json())) : "";
      // The command resolves without waiting for any listener's script to run.
      hub_->emit(event, payload, target);
      call.responder.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }

 private:
  std::shared_ptr<EventHub> hub_;
};

}  // namespace

PluginPtr make_event_group(std::shared_ptr<EventHub> hub) {
  return std::make_unique<EventGroup>(std::move(hub));
}

}  // namespace launcher_shell
