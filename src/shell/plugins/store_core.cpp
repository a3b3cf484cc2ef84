#include "shell/plugins/store_core.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>

#include <fmt/format.h>

#include "os/error.h"
#include "os/file.h"
#include "os/make_dirs.h"

namespace launcher_shell::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

namespace os = launcher_lib::os;

// The directory that holds `file`, reached from its data directory one name at a time without
// following a link; with `create`, the missing ones are made. The errno of the first failure
// (ENOENT when a directory is missing and `create` is false).
std::expected<os::Fd, os::Errno> open_parent(const StoreFile& file, bool create) {
  auto dir = os::open(file.root, O_RDONLY | O_DIRECTORY);
  for (const auto& name : file.relative.parent_path()) {
    if (!dir)
      break;
    dir = create ? os::open_or_make_dir_at(dir->get(), name.c_str(), 0755)
                 : os::open_at(dir->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  }
  return dir;
}

// What stands at a store file's name.
struct FileText {
  enum Kind { absent, file, not_a_file } kind = absent;
  std::string text;  // the whole content of a regular file
};

// Reads the store file in `dir` without waiting: O_NONBLOCK, so a FIFO standing there (under the
// plugin's load lock) neither waits for a writer nor is read from. A FIFO, socket or device is
// `not_a_file`, and its owner treats it as a damaged file; a directory or a link fails with its
// errno-based text, as before.
std::expected<FileText, std::string> read_if_present(int dir, const StoreFile& file) {
  const auto fail = [&](int code) {
    return std::unexpected(
        fmt::format("Failed to read {}: {}", file.path().string(), os::error_text(code)));
  };
  const fs::path name = file.relative.filename();
  const auto fd = os::open_at(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error() == ENOENT)
      return FileText{};
    // A socket cannot be opened at all (ENXIO); it is no more a store than a FIFO is.
    struct stat st {};
    if (fd.error() == ENXIO && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(st.st_mode))
      return FileText{FileText::not_a_file, {}};
    return fail(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return fail(errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return FileText{FileText::not_a_file, {}};
  auto text = os::read_all(fd->get());
  if (!text)
    return fail(text.error());
  return FileText{FileText::file, std::move(*text)};
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

// Renames `file` to "<file>.damaged-<time>" in its directory `dir`, never replacing an earlier
// damaged copy.
std::expected<fs::path, std::string> move_aside(int dir, const StoreFile& file) {
  const std::string name = file.relative.filename().string();
  const std::string base = name + ".damaged-" + utc_stamp();
  for (int attempt = 1; attempt < 1000; ++attempt) {
    const std::string target = attempt == 1 ? base : fmt::format("{}-{}", base, attempt);
    if (::renameat2(dir, name.c_str(), dir, target.c_str(), RENAME_NOREPLACE) == 0)
      return file.path().parent_path() / target;
    if (errno != EEXIST)
      return std::unexpected(fmt::format("Failed to move damaged {} aside: {}",
                                         file.path().string(), os::error_text(errno)));
  }
  return std::unexpected(
      fmt::format("Failed to move damaged {} aside: too many copies", file.path().string()));
}

json merged(const json& defaults, const json& file_content) {
  json content = defaults.is_object() ? defaults : json::object();
  for (const auto& [key, value] : file_content.items())
    content[key] = value;
  return content;
}

}  // namespace

std::expected<std::optional<json>, std::string> read_store_file(const StoreFile& file) {
  auto dir = open_parent(file, /*create=*/false);
  if (!dir) {
    if (dir.error() == ENOENT)
      return std::nullopt;
    return std::unexpected(
        fmt::format("Failed to read {}: {}", file.path().string(), os::error_text(dir.error())));
  }
  auto found = read_if_present(dir->get(), file);
  if (!found)
    return std::unexpected(std::move(found.error()));
  if (found->kind == FileText::absent)
    return std::nullopt;
  if (found->kind == FileText::file) {
    json content = json::parse(found->text, nullptr, /*allow_exceptions=*/false);
    if (content.is_object())
      return content;
  }
  // Not a store: keep the bytes for the user and start over.
  const auto kept = move_aside(dir->get(), file);
  if (!kept)
    return std::unexpected(kept.error());
  std::cerr << fmt::format("Settings file {} is damaged; kept as {}\n", file.path().string(),
                           kept->string());
  return json::object();
}

std::expected<void, std::string> write_store_file(const StoreFile& file, const json& content) {
  const auto fail = [&](std::string_view what, std::string reason) {
    return std::unexpected(fmt::format("Failed to {} {}: {}", what, file.path().string(), reason));
  };
  // The data directory itself may be missing; it and the path to it are the user's own.
  std::error_code ec;
  fs::create_directories(file.root, ec);
  if (ec)
    return fail("create the directory of", os::error_text(ec.value()));
  auto dir = open_parent(file, /*create=*/true);
  if (!dir)
    return fail("write", os::error_text(dir.error()));

  const std::string text =
      content.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace) + "\n";
  if (auto written = os::replace_file(dir->get(), file.relative.filename().string(), text);
      !written)
    return fail("write", os::error_text(written.error()));
  return {};
}

std::expected<StoreFile, std::string> store_file_path(const fs::path& data_dir,
                                                      std::string_view name) {
  const fs::path relative(name);
  bool inside = !name.empty() && relative.is_relative() && !relative.has_root_name() &&
                name.find('\0') == std::string_view::npos;
  for (const auto& part : relative)
    inside = inside && part != "..";
  const auto last = relative.filename();
  if (!inside || last.empty() || last == "." || last == "..")
    return std::unexpected(fmt::format("Invalid store path: {}", name));
  // One spelling per file, so "./a.json" and "a.json" name the same open store.
  return StoreFile(data_dir, relative.lexically_normal());
}

std::expected<std::unique_ptr<Store>, std::string> Store::open(StoreFile file,
                                                               StoreOptions options) {
  if (!options.defaults.is_object())
    options.defaults = json::object();
  auto read = read_store_file(file);
  if (!read)
    return std::unexpected(std::move(read.error()));
  json content = merged(options.defaults, read->value_or(json::object()));
  return std::unique_ptr<Store>(new Store(std::move(file), std::move(options), std::move(content)));
}

Store::Store(StoreFile file, StoreOptions options, json content)
    : location_(std::move(file)),
      file_(location_.path()),
      options_(std::move(options)),
      content_(std::move(content)) {
  if (options_.auto_save)
    saver_ = std::jthread([this](std::stop_token stop) { save_loop(std::move(stop)); });
}

Store::~Store() {
  if (saver_.joinable()) {
    saver_.request_stop();
    saver_.join();
  }
  if (options_.auto_save) {
    if (auto flushed = flush(); !flushed)
      std::cerr << flushed.error() << '\n';
  }
}

void Store::changed() {
  ++generation_;
  if (!options_.auto_save)
    return;
  const auto now = std::chrono::steady_clock::now();
  // A steady stream of changes still reaches the disk: the save waits for a quiet period, but
  // never longer than ten periods after the first unsaved change.
  if (save_due_ == std::chrono::steady_clock::time_point{})
    save_first_change_ = now;
  save_due_ = std::min(now + options_.save_delay, save_first_change_ + 10 * options_.save_delay);
  wake_.notify_all();
}

void Store::save_loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, stop, [&] { return save_due_ != std::chrono::steady_clock::time_point{}; });
    if (stop.stop_requested())
      return;
    while (std::chrono::steady_clock::now() < save_due_) {
      const auto due = save_due_;
      wake_.wait_until(lock, stop, due, [&] { return save_due_ != due; });
      if (stop.stop_requested())
        return;
    }
    save_due_ = {};
    lock.unlock();
    if (auto flushed = flush(); !flushed)
      std::cerr << flushed.error() << '\n';
    lock.lock();
  }
}

std::optional<json> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = content_.find(key);
  if (it == content_.end())
    return std::nullopt;
  return *it;
}

void Store::set(std::string_view key, json value) {
  std::lock_guard lock(mutex_);
  content_[std::string(key)] = std::move(value);
  changed();
}

bool Store::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return content_.contains(key);
}

bool Store::erase(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto it = content_.find(key);
  if (it == content_.end())
    return false;
  content_.erase(it);
  changed();
  return true;
}

void Store::clear() {
  std::lock_guard lock(mutex_);
  content_ = json::object();
  changed();
}

void Store::reset() {
  std::lock_guard lock(mutex_);
  content_ = options_.defaults;
  changed();
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, value] : content_.items())
    out.push_back(key);
  return out;
}

std::vector<json> Store::values() const {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  for (const auto& [key, value] : content_.items())
    out.push_back(value);
  return out;
}

std::vector<std::pair<std::string, json>> Store::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, json>> out;
  for (const auto& [key, value] : content_.items())
    out.emplace_back(key, value);
  return out;
}

std::size_t Store::length() const {
  std::lock_guard lock(mutex_);
  return content_.size();
}

json Store::snapshot() const {
  std::lock_guard lock(mutex_);
  return content_;
}

std::expected<void, std::string> Store::save() {
  std::lock_guard order(save_mutex_);
  json content;
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    content = content_;
    generation = generation_;
  }
  auto written = write_store_file(location_, content);
  if (written) {
    std::lock_guard lock(mutex_);
    saved_generation_ = std::max(saved_generation_, generation);
  }
  return written;
}

std::expected<void, std::string> Store::flush() {
  {
    std::lock_guard lock(mutex_);
    if (generation_ == saved_generation_)
      return {};
  }
  return save();
}

std::expected<void, std::string> Store::reload() {
  std::lock_guard order(save_mutex_);
  auto read = read_store_file(location_);
  if (!read)
    return std::unexpected(std::move(read.error()));
  std::lock_guard lock(mutex_);
  content_ = merged(options_.defaults, read->value_or(json::object()));
  ++generation_;
  saved_generation_ = generation_;
  return {};
}

}  // namespace launcher_shell::store
