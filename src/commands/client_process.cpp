#include "commands/client_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <glib.h>

#include "os/file.h"
#include "os/utf8.h"
#include "runtime/runtime.h"

namespace launcher_lib::commands::client_process {
namespace {

struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};

// The numeric entries of a /proc directory (process or thread ids).
std::vector<std::string> numeric_entries(const std::string& path) {
  std::vector<std::string> ids;
  const os::Dir dir(opendir(path.c_str()));
  if (!dir)
    return ids;
  while (dirent* entry = readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (!name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
      ids.emplace_back(name);
  }
  return ids;
}

// The name field of a stat file: between the first "(" and the last ")"; the name itself may
// hold parentheses. None for an entry that has exited (state "Z", a zombie not yet reaped by
// its parent, or "X"): it runs no more, whatever it is called.
std::optional<std::string> running_name(const std::string& path) {
  const auto fd = os::open(path, O_RDONLY);
  if (!fd)
    return std::nullopt;
  // One read into the stack: the file is short, and this runs for every thread of the system.
  char buffer[512];
  const ssize_t length = ::read(fd->get(), buffer, sizeof buffer);
  if (length <= 0)
    return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(length));
  auto open_paren = text.find('(');
  auto close_paren = text.rfind(')');
  if (open_paren == std::string_view::npos || close_paren == std::string_view::npos ||
      close_paren < open_paren)
    return std::nullopt;
  if (close_paren + 2 < text.size() &&
      (text[close_paren + 2] == 'Z' || text[close_paren + 2] == 'X'))
    return std::nullopt;
  return std::string(text.substr(open_paren + 1, close_paren - open_paren - 1));
}

bool matches(const std::string& raw_name, const std::vector<std::string>& names) {
  std::string name = lower_case(os::utf8_lossy(raw_name));
  return std::ranges::find(names, name) != names.end();
}

// Every thread of process `pid` (the main thread among them); the process's own stat when its
// thread list cannot be read.
bool process_matches(const std::string& pid, const std::vector<std::string>& names) {
  std::string task_dir = "/proc/" + pid + "/task";
  auto tids = numeric_entries(task_dir);
  if (tids.empty()) {
    auto name = running_name("/proc/" + pid + "/stat");
    return name && matches(*name, names);
  }
  for (const auto& tid : tids) {
    auto name = running_name(task_dir + "/" + tid + "/stat");
    if (name && matches(*name, names))
      return true;
  }
  return false;
}

std::size_t scan_workers() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

runtime::Pool& scan_pool() {
  static runtime::Pool* pool = new runtime::Pool("process-scan", scan_workers());
  return *pool;
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::unique_ptr<gchar, GFree> lowered(
      g_utf8_strdown(text.data(), static_cast<gssize>(text.size())));
  return lowered ? std::string(lowered.get()) : std::string();
}

std::vector<std::string> client_names(const std::optional<nlohmann::json>& clients) {
  std::vector<std::string> names;
  if (!clients || !clients->is_object())
    return names;
  for (const auto& [label, value] : clients->items()) {
    if (value.is_string())
      names.push_back(lower_case(value.get_ref<const std::string&>()));
  }
  return names;
}

bool any_process_named(const std::vector<std::string>& names) {
  if (names.empty())
    return false;
  auto pids = std::make_shared<const std::vector<std::string>>(numeric_entries("/proc"));
  auto shared_names = std::make_shared<const std::vector<std::string>>(names);
  auto found = std::make_shared<std::atomic<bool>>(false);
  std::size_t workers = std::min(scan_workers(), std::max<std::size_t>(pids->size(), 1));
  std::vector<runtime::JoinHandle<void>> jobs;
  jobs.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    jobs.push_back(runtime::spawn_on(scan_pool(), [=] {
      for (std::size_t i = w; i < pids->size() && !found->load(); i += workers) {
        if (process_matches((*pids)[i], *shared_names))
          found->store(true);
      }
    }));
  }
  for (auto& job : jobs)
    (void)job.join();
  return found->load();
}

}  // namespace launcher_lib::commands::client_process
