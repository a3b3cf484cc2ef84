// What this process knows of itself from the system.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace launcher_lib::os {

// The arguments this process was started with, the program name first, as /proc/self/cmdline
// holds them (each ended by a NUL). Empty when that file cannot be read. Any thread.
std::vector<std::string> own_arguments();

// The number of CPUs the calling thread may run on, as its affinity allows (so `taskset`
// counts); at least 1.
std::size_t usable_cpus();

}  // namespace launcher_lib::os
