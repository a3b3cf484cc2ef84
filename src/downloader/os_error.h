// How an operating-system error is written inside the launcher's messages.
#pragma once

#include <string>

namespace launcher_lib::downloader {

// The error's description, " (os error ", its number and ")", for example
// "No such file or directory (os error 2)". Any thread.
std::string os_error_text(int errnum);

}  // namespace launcher_lib::downloader
