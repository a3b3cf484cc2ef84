/*
 * Reads a response's chunks one at a time, hands each to every stage in order, and counts it only
 * after all of them took it. The end of the body returns that count; the first failure returns it
 * tagged with its side, body or stage.
 */
#include "transfer/pump.h"

#include <utility>

namespace launcher_lib::transfer {

std::expected<std::uint64_t, PumpFailure> pump(http::Response& response,
                                               std::initializer_list<Stage*> stages) {
  std::uint64_t pumped = 0;
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk)
      return std::unexpected(PumpFailure{PumpFailure::Source::body, std::move(chunk.error())});
    // An empty value, not an error, marks the end of the body.
    if (!*chunk)
      return pumped;
    const std::string_view data = **chunk;
    for (Stage* stage : stages) {
      if (auto taken = stage->take(data); !taken)
        return std::unexpected(PumpFailure{PumpFailure::Source::stage, std::move(taken.error())});
    }
    pumped += data.size();
  }
}

}  // namespace launcher_lib::transfer
