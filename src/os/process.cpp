/*
 * Reads what this process can learn of itself: its arguments, split out of /proc/self/cmdline, and
 * the number of CPUs its affinity mask allows.
 */
#include "os/process.h"

#include <sched.h>

#include <algorithm>

#include "os/file.h"

namespace launcher_lib::os {

std::vector<std::string> own_arguments() {
  const auto raw = read_file("/proc/self/cmdline");
  std::vector<std::string> arguments;
  if (!raw)
    return arguments;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    // A last argument with no closing NUL is still kept, and the loop then ends on an empty rest.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return arguments;
}

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace launcher_lib::os
