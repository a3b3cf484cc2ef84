/*
 * Dispatches the store plugin's commands over `store::Store` objects kept in a shared `Stores`
 * table, indexed both by resource id and by normalized file path. `load` checks its arguments on
 * the calling thread, then on the blocking pool either returns the rid already mapped to that file
 * or opens the store and registers it. `save` and `reload` also run on the pool, each holding its
 * own `shared_ptr` to the store. The in-memory commands run inline and answer at once. `on_exit`
 * empties the table and flushes the stores that autosave.
 */
#include "shell/plugins/store.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "commands/args.h"
#include "runtime/runtime.h"
#include "shell/context.h"
#include "shell/plugins/store_core.h"

namespace launcher_shell {
namespace {

namespace args = launcher_lib::commands::args;
namespace fs = std::filesystem;
using nlohmann::json;
using store::Store;

// Parses load's optional "options" map; when `optional_of` finds none, the `StoreOptions` defaults
// are used unchanged.
std::expected<store::StoreOptions, std::string> options_arg(const json& args) {
  store::StoreOptions options;
  auto found = args::optional_of(args, "options", "load", {json::value_t::object}, "a map");
  if (!found)
    return std::unexpected(std::move(found.error()));
  if (!*found)
    return options;
  const json& given = **found;
  // A null autoSave keeps the default. A boolean sets it directly. A number of milliseconds turns
  // saving off at 0 and otherwise sets the delay, capped at 86,400,000: for example, 250 gives
  // `auto_save` true and a 250 ms delay. Negative integers and fractional numbers fall through to
  // the error, and the `>= 0` test keeps a negative from converting to a huge unsigned value.
  if (const auto it = given.find("autoSave"); it != given.end() && !it->is_null()) {
    if (it->is_boolean()) {
      options.auto_save = it->get<bool>();
    } else if (it->is_number_unsigned() || (it->is_number_integer() && *it >= 0)) {
      const auto ms = it->get<std::uint64_t>();
      options.auto_save = ms > 0;
      options.save_delay = std::chrono::milliseconds(std::min<std::uint64_t>(ms, 86'400'000));
    } else {
      return std::unexpected(args::invalid(
          "options", "load",
          "autoSave: " + args::type_reason(*it, "a boolean or a number of milliseconds")));
    }
  }
  // defaults must be a map when present; it is stored as given.
  if (const auto it = given.find("defaults"); it != given.end() && !it->is_null()) {
    if (!it->is_object())
      return std::unexpected(
          args::invalid("options", "load", "defaults: " + args::type_reason(*it, "a map")));
    options.defaults = *it;
  }
  return options;
}

// The open stores, shared with the blocking jobs so a late job never outlives its table.
struct Stores {
  // Guards `by_rid`, `by_file` and `next_rid`; it is never held while a file is read.
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Store>> by_rid;
  // Maps a normalized store path to its rid, so a second load of the same name finds the first
  // store.
  std::map<fs::path, std::uint64_t> by_file;
  // Rids start at 1 and only grow; `on_exit` does not reset the counter, so a rid is never handed
  // out twice.
  std::uint64_t next_rid = 1;
  // Held by a `load` from its lookup to its insertion, so two loads of one name open it once.
  std::mutex load_mutex;

  // Returns a `shared_ptr`, so a caller keeps the store alive even if `on_exit` removes it from
  // the table meanwhile.
  std::shared_ptr<Store> find(std::uint64_t rid) {
    std::lock_guard lock(mutex);
    const auto it = by_rid.find(rid);
    return it == by_rid.end() ? nullptr : it->second;
  }
  std::optional<std::uint64_t> rid_of(const fs::path& file) {
    std::lock_guard lock(mutex);
    const auto it = by_file.find(file);
    if (it == by_file.end())
      return std::nullopt;
    return it->second;
  }
};

class StorePlugin final : public Plugin {
 public:
  // An empty `data_dir` makes `file_of` fall back to `app_data_dir()` on each call.
  explicit StorePlugin(DataDirFn data_dir)
      : data_dir_(std::move(data_dir)), stores_(std::make_shared<Stores>()) {}

  std::string_view name() const override { return "store"; }

  // Each owned command returns true through the comma operator once its answer is sent or
  // scheduled.
  bool handle(PluginCall& call) override {
    const std::string_view command = call.command;
    if (command == "load")
      return load(call), true;
    if (command == "get_store")
      return get_store(call), true;
    if (command == "save" || command == "reload")
      return on_disk(call), true;
    static constexpr std::string_view in_memory[] = {
        "get", "set", "has", "delete", "clear", "reset", "keys", "values", "entries", "length"};
    for (auto known : in_memory)
      if (command == known)
        return answer(call, in_memory_command(call)), true;
    return false;
  }

  // The table is swapped out under the lock so the flushes run without holding it. Only stores
  // with `auto_save` are flushed, and failures go to stderr. A store still held by a running job
  // lives until that job ends.
  void on_exit() override {
    std::map<std::uint64_t, std::shared_ptr<Store>> open;
    {
      std::lock_guard lock(stores_->mutex);
      open.swap(stores_->by_rid);
      stores_->by_file.clear();
    }
    for (const auto& [rid, store] : open)
      if (store->auto_save())
        if (auto flushed = store->flush(); !flushed)
          std::cerr << flushed.error() << '\n';
  }

 private:
  static void answer(PluginCall& call, std::expected<json, std::string> result) {
    if (result)
      call.responder.resolve(std::move(*result));
    else
      call.responder.reject(std::move(result.error()));
  }

  std::expected<store::StoreFile, std::string> file_of(const json& args, std::string_view command) {
    auto name = args::string(args, "path", command);
    if (!name)
      return std::unexpected(name.error());
    // The directory is looked up on every call, so a directory error is reported per command.
    auto dir = data_dir_ ? data_dir_() : app_data_dir();
    if (!dir)
      return std::unexpected(dir.error());
    return store::store_file_path(*dir, *name);
  }

  void load(PluginCall& call) {
    auto file = file_of(call.args, "load");
    auto options = options_arg(call.args);
    // Both argument checks run before any job is spawned; when both fail, the file error is the
    // one reported.
    if (!file || !options)
      return call.responder.reject(!file ? file.error() : options.error());
    launcher_lib::runtime::spawn_blocking([stores = stores_, file = std::move(*file),
                                           options = std::move(*options),
                                           responder = std::move(call.responder)]() mutable {
      // Serializes the whole lookup, open and insert, so concurrent loads of one path open it
      // once. Because the lock is held across the disk read, loads of different files also wait on
      // each other.
      std::lock_guard serial(stores->load_mutex);
      // An already open store is returned as is; the options of this second load are ignored.
      if (auto rid = stores->rid_of(file.path()))
        return responder.resolve(*rid);
      auto opened = Store::open(file, std::move(options));
      if (!opened)
        return responder.reject(opened.error());
      std::uint64_t rid;
      {
        std::lock_guard lock(stores->mutex);
        rid = stores->next_rid++;
        stores->by_rid.emplace(rid, std::shared_ptr<Store>(std::move(*opened)));
        stores->by_file.emplace(file.path(), rid);
      }
      responder.resolve(rid);
    });
  }

  void get_store(PluginCall& call) {
    auto file = file_of(call.args, "get_store");
    if (!file)
      return call.responder.reject(file.error());
    // Answers from the table at once, so a load that has not yet inserted its store still gives
    // null.
    const auto rid = stores_->rid_of(file->path());
    call.responder.resolve(rid ? json(*rid) : json(nullptr));
  }

  std::expected<std::shared_ptr<Store>, std::string> store_of(const PluginCall& call) {
    auto rid = args::unsigned_integer(call.args, "rid", call.command, "a resource id");
    if (!rid)
      return std::unexpected(rid.error());
    auto store = stores_->find(*rid);
    if (!store)
      return std::unexpected(fmt::format("resource id {} is invalid", *rid));
    return store;
  }

  void on_disk(PluginCall& call) {
    auto store = store_of(call);
    if (!store)
      return call.responder.reject(store.error());
    // Owns a `shared_ptr` to the store, so the save or reload finishes even if `on_exit` has
    // emptied the table.
    launcher_lib::runtime::spawn_blocking([store = std::move(*store), save = call.command == "save",
                                           responder = std::move(call.responder)]() mutable {
      auto done = save ? store->save() : store->reload();
      if (done)
        responder.resolve(nullptr);
      else
        responder.reject(done.error());
    });
  }

  std::expected<json, std::string> in_memory_command(const PluginCall& call) {
    auto found = store_of(call);
    if (!found)
      return std::unexpected(found.error());
    Store& store = **found;
    const std::string_view command = call.command;
    // Commands that take no key are handled first, so a missing key is an error only for get, has,
    // delete and set.
    if (command == "clear" || command == "reset") {
      command == "clear" ? store.clear() : store.reset();
      return nullptr;
    }
    if (command == "keys")
      return json(store.keys());
    if (command == "values")
      return json(store.values());
    if (command == "length")
      return store.length();
    if (command == "entries") {
      json out = json::array();
      for (auto& [key, value] : store.entries())
        out.push_back(json::array({key, std::move(value)}));
      return out;
    }
    auto key = args::string(call.args, "key", command);
    if (!key)
      return std::unexpected(key.error());
    if (command == "get") {
      auto value = store.get(*key);
      // The presence flag keeps a stored null apart from a missing key: a stored null gives [null,
      // true], a missing key gives [null, false].
      return json::array({value.value_or(nullptr), value.has_value()});
    }
    if (command == "has")
      return store.has(*key);
    if (command == "delete")
      return store.erase(*key);
    // set
    auto value = args::member(call.args, "value", command);
    if (!value)
      return std::unexpected(value.error());
    // `Store::set` marks a change, which schedules the autosave when it is on.
    store.set(*key, **value);
    return nullptr;
  }

  DataDirFn data_dir_;
  std::shared_ptr<Stores> stores_;
};

}  // namespace

PluginPtr make_store_plugin(DataDirFn data_dir) {
  return std::make_unique<StorePlugin>(std::move(data_dir));
}

}  // namespace launcher_shell
