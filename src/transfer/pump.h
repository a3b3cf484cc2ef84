// The one loop that reads a download's body: a response read chunk by chunk and handed to a
// list of stages, each with one job (store it, bound it, digest it, report it; stages.h).
//
// It lives below the engine and the self-updater because both download through it: the client
// archive and the update package differ only in the stages they line up and in the texts of
// their failures, never in how a body is read. The stall limit is not a stage: it is the
// client's `RequestOptions::stall_timeout` of the request whose response is pumped, so a body
// that gets no byte in time fails as a body read ("error decoding response body").
//
// Threads: blocks the calling thread (a task or a blocking-pool job, never the GTK main thread)
// until the body has ended or failed; a stage may hand its work to the blocking pool and wait.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "http/client.h"

namespace launcher_lib::transfer {

// One step that every chunk of a body goes through, in the order the stages are listed.
class Stage {
 public:
  // Takes one chunk (never empty). A failure text ends the pump: neither this chunk nor any
  // later one reaches the stages after this one.
  virtual std::expected<void, std::string> take(std::string_view chunk) = 0;

 protected:
  ~Stage() = default;
};

// Why a pump ended before the body did.
struct PumpFailure {
  enum class Source {
    body,   // the body could not be read to its end: `text` is the HTTP client's description
    stage,  // a stage refused a chunk: `text` is the stage's own
  };
  Source source;
  std::string text;
};

// Reads `response` to the end of its body, each chunk through `stages` in order. The number of
// bytes every stage took, or the first failure. The response is left read to its end (its
// connection can go back to the pool once it is dropped) or, after a failure, unfinished.
std::expected<std::uint64_t, PumpFailure> pump(http::Response& response,
                                               std::initializer_list<Stage*> stages);

}  // namespace launcher_lib::transfer
