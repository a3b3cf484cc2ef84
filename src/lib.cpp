/*
 * Defines dispatch, which ignores its request and always returns false.
 */
#include "lib.h"

namespace launcher_lib {

bool dispatch(CommandRequest request) {
  (void)request;
  return false;
}

}  // namespace launcher_lib
