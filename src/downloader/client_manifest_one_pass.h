// The one-pass manifest reader: a well-formed manifest, the common case, read straight from
// the text with no positions kept. It gives up (nullopt) on anything it does not take, faults
// included; `read_manifest_text` then reads the text again with the reader that says what is
// wrong and where. So this reader only has to be sure that what it takes the other one takes
// too, and reads the same.
//
// Pure function; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "downloader/types.h"

namespace launcher_lib::downloader {

std::optional<Manifest> read_well_formed_manifest(std::string_view text);

}  // namespace launcher_lib::downloader
