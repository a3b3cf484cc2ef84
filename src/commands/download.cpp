#include "commands/download.h"

namespace launcher_lib::commands::download {

StagedSlot& STAGED_UPDATE() {
  static StagedSlot* slot = new StagedSlot();
  return *slot;
}

}  // namespace launcher_lib::commands::download
