#include "commands/config.h"
#include "lib.h"

namespace launcher_lib {

void run() {
  commands::config::init_config();
}

}  // namespace launcher_lib
