// The stages a download lines up for `pump` (pump.h), each with one job. A stage belongs to one
// pump on one thread; the caller keeps it and reads what it gathered once the pump is done.
//
// The usual order, and why: the size bound first, so that a chunk past the bound reaches
// nothing; the file sink next, with the digest alongside it (or after it); then the progress,
// so that the progress counts only what was stored, and the digest's figure is used only when
// everything was.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "os/file.h"
#include "transfer/pump.h"

namespace launcher_lib::transfer {

// Refuses the chunk that would take the bytes taken past `limit`, with the text
// `too_long(bytes taken with that chunk)`.
class SizeBound final : public Stage {
 public:
  SizeBound(std::uint64_t limit, std::function<std::string(std::uint64_t)> too_long);
  std::expected<void, std::string> take(std::string_view chunk) override;

 private:
  std::uint64_t limit_;
  std::uint64_t taken_ = 0;
  std::function<std::string(std::uint64_t)> too_long_;
};

// Writes every chunk whole to its file on the blocking pool, and waits for the write, so that
// the next chunk is read only once this one is stored. The chunk is written as the connection
// delivered it (up to a few hundred KiB): it is already in memory, and one write per chunk
// keeps the hand-overs to the pool few. A failed write gives `texts.write` followed by the
// system's text ("background task failed" when the job could not run). The file is closed by
// `close`, or without a word when the sink goes.
// With `alongside`, each chunk also goes through that stage on the calling thread while it is
// being written (the digest: hashing and writing then take the time of the longer, not of
// both). The chunk counts as taken once both are done. A failed write's text comes first: that
// chunk has still reached `alongside`, whose figure is of no use then, as the pump fails; a
// chunk that `alongside` refuses has been written.
class FileSink final : public Stage {
 public:
  struct Texts {
    std::string write;  // the beginning of a failed write's text
    std::string close;  // the beginning of a failed close's text
  };
  FileSink(os::Fd file, Texts texts, Stage* alongside = nullptr);
  std::expected<void, std::string> take(std::string_view chunk) override;

  // Closes the file on the blocking pool. Nothing is buffered in the process, so this is where
  // a write error the system delayed shows: `texts.close` followed by the system's text.
  std::expected<void, std::string> close();

 private:
  os::Fd file_;
  Texts texts_;
  Stage* alongside_;
};

// The MD5 of every chunk taken. Never refuses a chunk: a digest that could not be set up or
// updated shows in `hex`. One digest can serve many texts in turn (the scan hashes file after
// file with one), so the set-up is paid once.
class Md5Digest final : public Stage {
 public:
  Md5Digest();
  ~Md5Digest();
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;
  std::expected<void, std::string> take(std::string_view chunk) override;

  // The digest of what was taken since the start (or the last `hex` or `restart`) as 32
  // lower-case hexadecimal digits, or "MD5 digest unavailable". The digest starts afresh after.
  std::expected<std::string, std::string> hex();
  // Forgets what was taken (a text that failed half-way).
  void restart();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct ProgressReport {
  std::uint64_t received = 0;    // bytes taken so far
  std::uint64_t since_last = 0;  // bytes taken since the previous report (or the start)
  std::uint64_t total = 0;       // as given to the stage
  double speed = 0;              // received ÷ seconds since the start; 0 when none has passed
};

// Reports progress when more than `step` bytes were taken since the last report, or when the
// bytes taken reach `total` exactly (a body that misses the total can end up to `step` bytes
// past its last report). A step of 0 reports every chunk. The start is the stage's creation:
// make it just before the pump. Never fails.
class Progress final : public Stage {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Progress(std::uint64_t total, std::uint64_t step,
           std::function<void(const ProgressReport&)> report,
           Clock clock = &std::chrono::steady_clock::now);
  std::expected<void, std::string> take(std::string_view chunk) override;

 private:
  std::uint64_t total_;
  std::uint64_t step_;
  std::function<void(const ProgressReport&)> report_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t received_ = 0;
  std::uint64_t last_reported_ = 0;
};

}  // namespace launcher_lib::transfer
