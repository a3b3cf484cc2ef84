// Our decoder of ZIP method 9, Deflate64: Deflate with a 64 KiB window, length code 285
// meaning a base of 3 with 16 extra bits, and distance codes 30 and 31 (bases 32,769 and
// 49,153, 14 extra bits each). Streams through a fixed 64 KiB window; one thread at a time.
#pragma once

#include <memory>

#include "downloader/zip/decoder.h"

namespace launcher_lib::downloader::zip {

std::unique_ptr<Decoder> make_deflate64_decoder(RangeReader& input);

}  // namespace launcher_lib::downloader::zip
