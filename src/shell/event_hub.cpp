/*
 * Keeps the page event listeners in a table guarded by one mutex and delivers emitted events to
 * them as scripts run in a page. `listen` hands out ids counting up from 1, and `unlisten` and
 * `clear` remove entries. `emit` copies its arguments into a job posted to GLib's default main
 * context, where `deliver` copies the matching listeners under the lock and then runs `evaluate_`
 * for each with the lock released. `EventGroup` checks a command's arguments, then calls `listen`,
 * `unlisten` or `emit` on the hub it shares.
 */
#include "shell/event_hub.h"

#include <algorithm>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "shell/plugin_host.h"

namespace launcher_shell {

std::uint32_t EventHub::listen(std::string event, std::string target, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  std::uint32_t id = next_id_++;
  listeners_.push_back({std::move(event), std::move(target), id, handler});
  return id;
}

void EventHub::unlisten(std::string_view event, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  // Both the event name and the id must match, so an id given with another event's name removes
  // nothing. An unknown pair is ignored.
  std::erase_if(listeners_, [&](const Listener& l) { return l.event == event && l.id == id; });
}

void EventHub::clear() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

bool EventHub::valid_event_name(std::string_view name) {
  // Each byte is read as unsigned for `g_ascii_isalnum`, and every non-ASCII byte fails.
  // "update:progress" is valid, while "a b" and "" are not.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// Handler 7, event "x", id 3 and payload {"a":1} give
// `window.__SHELL__&&window.__SHELL__.__run(7,{event:"x",id:3,payload:{"a":1}});`. The leading
// test makes the script do nothing on a page without `__SHELL__`.
std::string EventHub::delivery_script(const Listener& l, std::string_view payload_json) {
  // The event name is re-encoded as a JSON string; the payload is JSON text already.
  return "window.__SHELL__&&window.__SHELL__.__run(" + std::to_string(l.handler) +
         ",{event:" + nlohmann::json(l.event).dump() + ",id:" + std::to_string(l.id) +
         ",payload:" + std::string(payload_json) + "});";
}

void EventHub::emit(std::string_view event, std::string_view payload_json,
                    std::string_view target) {
  struct Job {
    EventHub* hub;
    std::string event, payload, target;
  };
  // The views are copied because the caller's strings need not outlive the call. The destroy
  // callback deletes the job after it runs. When the calling thread owns the default context, GLib
  // runs the job before `g_main_context_invoke_full` returns.
  auto* job = new Job{this, std::string(event), std::string(payload_json), std::string(target)};
  // The hub lives as long as the application, which outlives the main loop's pending jobs.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->hub->deliver(std::move(j->event), std::move(j->payload), std::move(j->target));
        // Returning G_SOURCE_REMOVE runs the job once.
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
}

void EventHub::deliver(std::string event, std::string payload, std::string target) {
  // Matching listeners are copied so that `evaluate_` runs outside the lock. A callback that
  // reaches `listen` or `unlisten` would otherwise block on the non-recursive mutex.
  std::vector<Listener> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_)
      if (l.event == event && (target.empty() || l.target.empty() || l.target == target))
        matching.push_back(l);
  }
  for (const auto& l : matching)
    evaluate_(l.target.empty() ? std::string_view("main") : std::string_view(l.target),
              delivery_script(l, payload));
}

namespace {

namespace args = launcher_lib::commands::args;

// A target is a label string, or {kind, label} where kind "Any" (or no kind) means every
// page; none of these is the empty label, every page.
std::expected<std::string, std::string> target_label(const nlohmann::json& a,
                                                     std::string_view command) {
  using Type = nlohmann::json::value_t;
  // An absent or null target means the empty label. A value that is neither a string nor an object
  // is rejected.
  auto target =
      args::optional_of(a, "target", command, {Type::string, Type::object}, "a label or a target");
  if (!target)
    return std::unexpected(std::move(target.error()));
  if (!*target)
    return std::string();
  if ((*target)->is_string())
    return (*target)->get<std::string>();
  // A member of the target is named in the reason, as the store names its options' members.
  const nlohmann::json& object = **target;
  // Each of "kind" and "label", when present, must be a string or null, and the reason names the
  // failing member.
  for (const char* member : {"kind", "label"})
    if (auto it = object.find(member); it != object.end() && !it->is_null() && !it->is_string())
      return std::unexpected(args::invalid(
          "target", command, std::string(member) + ": " + args::type_reason(*it, "a string")));
  const auto kind = object.value("kind", nlohmann::json()),
             label = object.value("label", nlohmann::json());
  // {"kind":"WebviewWindow","label":"main"} gives "main". {"kind":"Any","label":"main"},
  // {"label":"main"} and {"kind":"Window"} all give "", which means every page.
  if (!kind.is_string() || kind == "Any" || !label.is_string())
    return std::string();
  return label.get<std::string>();
}

class EventGroup : public Plugin {
 public:
  explicit EventGroup(std::shared_ptr<EventHub> hub) : hub_(std::move(hub)) {}
  std::string_view name() const override { return "event"; }

  bool handle(PluginCall& call) override {
    const auto& a = call.args;
    const std::string& command = call.command;
    // Other commands return false, unanswered, so the host can offer them to another group.
    if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to")
      return false;
    // Every argument failure is answered as a rejection, and the call still counts as handled.
    auto answer = [&](std::expected<nlohmann::json, std::string> result) {
      if (result)
        call.responder.resolve(std::move(*result));
      else
        call.responder.reject(std::move(result.error()));
      return true;
    };
    // A missing name is an invalid one.
    auto event = args::optional_string(a, "event", command);
    if (!event)
      return answer(std::unexpected(std::move(event.error())));
    // An absent event name becomes "" and fails validation.
    if (!EventHub::valid_event_name(event->value_or("")))
      return answer(std::unexpected(std::string(
          "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.")));
    if (command == "listen") {
      auto handler = args::unsigned_integer(a, "handler", command, "a callback id");
      if (!handler)
        return answer(std::unexpected(std::move(handler.error())));
      auto target = target_label(a, command);
      if (!target)
        return answer(std::unexpected(std::move(target.error())));
      // The new listener id is the resolved value.
      return answer(hub_->listen(**event, std::move(*target), *handler));
    }
    if (command == "unlisten") {
      auto id = args::unsigned_integer(a, "eventId", command, "an event id");
      if (!id)
        return answer(std::unexpected(std::move(id.error())));
      // The id is narrowed to the hub's 32-bit id type.
      hub_->unlisten(**event, static_cast<std::uint32_t>(*id));
      return answer(nullptr);
    }
    // A plain "emit" always has the empty target, so it ignores any "target" argument.
    auto target = command == "emit_to" ? target_label(a, command) : std::string();
    if (!target)
      return answer(std::unexpected(std::move(target.error())));
    // An absent payload is null.
    const std::string payload =
        a.is_object() && a.contains("payload") ? a["payload"].dump() : "null";
    hub_->emit(**event, payload, *target);
    return answer(nullptr);
  }

 private:
  std::shared_ptr<EventHub> hub_;
};

}  // namespace

// The group shares ownership of the hub with its other holders.
PluginPtr make_event_group(std::shared_ptr<EventHub> hub) {
  return std::make_unique<EventGroup>(std::move(hub));
}

}  // namespace launcher_shell
