// How an operating-system error is written inside the launcher's messages.
#pragma once

#include <string>

namespace launcher_lib::os {

// The error's description, " (os error ", its number and ")", for example
// "No such file or directory (os error 2)". The one form every module writes an errno in.
// Any thread (strerror_r, never the shared buffer of strerror).
std::string error_text(int errnum);

}  // namespace launcher_lib::os
