// Start-up and the command dispatcher.
#pragma once

#include "request.h"

namespace launcher_lib {

// Hands `request` to the command of its name. True when the name is one of the program's
// commands: the answer has then been given (`get_config`) or will be given by the command's
// task. False for any other name; the request's responder is then dropped unanswered and the
// shell answers "Command {} not found". Never blocks; called on the main thread.
bool dispatch(CommandRequest request);

// The executable's start-up; returns when the application ends. Every start-up failure
// writes its message to standard error and exits with status 101.
void run();

}  // namespace launcher_lib
