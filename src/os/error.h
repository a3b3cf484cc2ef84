// How an operating-system error is written inside the launcher's messages.
#pragma once

#include <string>

namespace launcher_lib::os {

// The error's description, " (os error ", its number and ")", for example
// "No such file or directory (os error 2)": the form every message writes an errno in. Any
// thread (strerror_r, never strerror's shared buffer).
std::string error_text(int errnum);

// The description alone ("No such file or directory"), for the self-updater's texts that have
// always been written without the number. Any thread.
std::string error_description(int errnum);

}  // namespace launcher_lib::os
