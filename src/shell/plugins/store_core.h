// The settings store: a JSON object of key → value held in memory and persisted as one file.
//
// On disk the file is that object, pretty-printed with two-space indentation, members in
// ascending key order, ended by a line feed. Writes are atomic: the new content goes to a fresh
// temporary file in the same directory, is flushed to the disk (fsync), and replaces the file by
// rename; the directory is synced after. A crash or a failed write at any point leaves either
// the old file or the new one, never a mixture.
//
// The file lies below a data directory: symbolic links on the way to the data directory are the
// user's own and are followed, links below it never are. A directory on the way that is a link
// fails the read or the save, and so does a file that is one; a save replaces such a file's name
// and never writes through it.
//
// A file that is not a JSON object when it is read (a syntax error, an empty or truncated
// file, another kind of value), or not a file at all (a FIFO, a socket, a device), is not lost:
// it is renamed beside itself as "<name>.damaged-<UTC time>" and the store starts from its
// defaults. Reading never waits for a FIFO's writer. A directory in the file's place fails the
// read.
//
// With `auto_save`, every change schedules a save after a short quiet period (a burst of
// changes is written once); `flush` and the destructor write a pending change at once.
//
// Threads: every member may be called from any thread at the same time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace launcher_shell::store {

inline constexpr std::chrono::milliseconds DEFAULT_SAVE_DELAY{100};

struct StoreOptions {
  // Save by itself after each change, and on `flush` / destruction.
  bool auto_save = true;
  // Quiet period between the last change and the automatic save.
  std::chrono::milliseconds save_delay = DEFAULT_SAVE_DELAY;
  // The content of a store whose file does not exist (or was damaged), and of `reset`.
  // Must be a JSON object.
  nlohmann::json defaults = nlohmann::json::object();
};

// Where a store's file lives: `relative` (lexically normal, no "..") below the data directory
// `root`.
struct StoreFile {
  std::filesystem::path root;
  std::filesystem::path relative;

  StoreFile(std::filesystem::path root_dir, std::filesystem::path relative_path)
      : root(std::move(root_dir)), relative(std::move(relative_path)) {}
  // A file named directly: its own directory is the data directory.
  StoreFile(const std::filesystem::path& file)  // NOLINT(google-explicit-constructor)
      : root(file.has_parent_path() ? file.parent_path() : "."), relative(file.filename()) {}

  std::filesystem::path path() const { return root / relative; }
};

class Store {
 public:
  // Opens the store persisted at `file`: reads it when it exists (the file's members over the
  // defaults), starts from the defaults when it does not. Creates nothing on disk. Fails with a
  // text when the file exists but cannot be read, or is damaged and cannot be moved aside.
  static std::expected<std::unique_ptr<Store>, std::string> open(StoreFile file,
                                                                 StoreOptions options = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Stops the save timer and, with `auto_save`, writes a pending change.
  ~Store();

  const std::filesystem::path& file() const { return file_; }
  bool auto_save() const { return options_.auto_save; }

  // The value under `key`, or nullopt when absent.
  std::optional<nlohmann::json> get(std::string_view key) const;
  void set(std::string_view key, nlohmann::json value);
  bool has(std::string_view key) const;
  // Removes `key`; true when it was there.
  bool erase(std::string_view key);
  // Removes every key.
  void clear();
  // Replaces the content with the defaults.
  void reset();
  std::vector<std::string> keys() const;
  std::vector<nlohmann::json> values() const;
  std::vector<std::pair<std::string, nlohmann::json>> entries() const;
  std::size_t length() const;
  // The whole content as one JSON object.
  nlohmann::json snapshot() const;

  // Writes the content now (creating the file's directory when needed). The failure text
  // names the file and the system error; the file on disk is then unchanged.
  std::expected<void, std::string> save();
  // Writes only when there are changes not yet saved.
  std::expected<void, std::string> flush();
  // Replaces the content with the file's (defaults when it is gone; a damaged file is moved
  // aside as on `open`). Unsaved changes are dropped.
  std::expected<void, std::string> reload();

 private:
  Store(StoreFile file, StoreOptions options, nlohmann::json content);
  void changed();  // call with mutex_ held
  void save_loop(std::stop_token stop);

  const StoreFile location_;
  const std::filesystem::path file_;
  const StoreOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  nlohmann::json content_;
  std::uint64_t generation_ = 0;                      // bumped by each change
  std::uint64_t saved_generation_ = 0;                // the generation the file holds
  std::chrono::steady_clock::time_point save_due_{};  // zero: no save scheduled
  std::chrono::steady_clock::time_point save_first_change_{};

  // Orders whole saves, so an older snapshot never replaces a newer one.
  std::mutex save_mutex_;
  std::jthread saver_;  // last member: stopped and joined first
};

// Reads `file` as a store's content: its JSON object, or nullopt when the file does not exist.
// A damaged file is renamed aside (see above) and yields an empty object. Fails with a text when
// the file cannot be read or moved aside.
std::expected<std::optional<nlohmann::json>, std::string> read_store_file(const StoreFile& file);

// Writes `content` to `file` atomically (see above).
std::expected<void, std::string> write_store_file(const StoreFile& file,
                                                  const nlohmann::json& content);

// The file of a store opened by the page under `name`, inside `data_dir`. Only a relative path
// that stays inside the directory is taken ("settings.json", "profiles/a.json"); an empty name,
// an absolute path, or a path with a ".." component is refused with a text.
std::expected<StoreFile, std::string> store_file_path(const std::filesystem::path& data_dir,
                                                      std::string_view name);

}  // namespace launcher_shell::store
