/*
 * Each stage keeps its running state across take calls, and its owner reads that state after the
 * pump. The file write runs on the blocking pool while a companion stage runs on the calling
 * thread. The digest goes through OpenSSL's EVP interface, and progress times itself with an
 * injectable clock.
 */
#include "transfer/stages.h"

#include <utility>

#include <openssl/evp.h>

#include "os/error.h"
#include "runtime/runtime.h"

namespace launcher_lib::transfer {

SizeBound::SizeBound(std::uint64_t limit, std::function<std::string(std::uint64_t)> too_long)
    : limit_(limit), too_long_(std::move(too_long)) {}

std::expected<void, std::string> SizeBound::take(std::string_view chunk) {
  // taken_ never exceeds limit_, so limit_ - taken_ cannot wrap, and comparing with the room left
  // avoids overflowing taken_ + size. Example: with limit 100 and 90 taken, a 20-byte chunk is
  // refused with too_long(110).
  if (chunk.size() > limit_ - taken_)
    return std::unexpected(too_long_(taken_ + chunk.size()));
  taken_ += chunk.size();
  return {};
}

namespace {

// The system's text of a failed file operation.
std::expected<void, std::string> with_text(std::expected<void, os::Errno> done) {
  if (!done)
    return std::unexpected(os::error_text(done.error()));
  return {};
}

}  // namespace

FileSink::FileSink(os::Fd file, Texts texts, Stage* alongside)
    : file_(std::move(file)), texts_(std::move(texts)), alongside_(alongside) {}

std::expected<void, std::string> FileSink::take(std::string_view chunk) {
  auto job = runtime::spawn_blocking(
      [this, chunk] { return with_text(os::write_all(file_.get(), chunk)); });
  std::expected<void, std::string> beside;
  if (alongside_ != nullptr) {
    try {
      beside = alongside_->take(chunk);
    } catch (...) {
      (void)job.join();  // the job uses the chunk and the file
      throw;
    }
  }
  if (auto written = runtime::result_of(job); !written)
    return std::unexpected(texts_.write + written.error());
  return beside;
}

std::expected<void, std::string> FileSink::close() {
  // blocking runs the close on the pool and waits, so capturing by reference stays valid.
  auto closed = runtime::blocking([&] { return with_text(file_.close()); });
  if (!closed)
    return std::unexpected(texts_.close + closed.error());
  return {};
}

struct Md5Digest::State {
  struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
  };
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  // Uses the default library context and properties. A failed fetch or allocation leaves a null
  // pointer, which restart turns into ready being false.
  std::unique_ptr<EVP_MD, MdFree> md{EVP_MD_fetch(nullptr, "MD5", nullptr)};
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx{EVP_MD_CTX_new()};
  bool ready = false;
};

Md5Digest::Md5Digest() : state_(std::make_unique<State>()) {
  restart();
}
Md5Digest::~Md5Digest() = default;

void Md5Digest::restart() {
  state_->ready = state_->md && state_->ctx &&
                  EVP_DigestInit_ex(state_->ctx.get(), state_->md.get(), nullptr) == 1;
}

std::expected<void, std::string> Md5Digest::take(std::string_view chunk) {
  // A failed update clears ready, and every later chunk is skipped until restart.
  if (state_->ready)
    state_->ready = EVP_DigestUpdate(state_->ctx.get(), chunk.data(), chunk.size()) == 1;
  return {};
}

std::expected<std::string, std::string> Md5Digest::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  const bool done = state_->ready && EVP_DigestFinal_ex(state_->ctx.get(), digest, &length) == 1;
  // Restarting even after a failure lets the next text start fresh.
  restart();
  if (!done)
    return std::unexpected(std::string("MD5 digest unavailable"));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(std::size_t{length} * 2, '\0');
  for (unsigned i = 0; i < length; ++i) {
    // The high nibble comes first, then the low one: byte 0x3c becomes '3' then 'c', and MD5's 16
    // bytes give 32 digits.
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return out;
}

Progress::Progress(std::uint64_t total, std::uint64_t step,
                   std::function<void(const ProgressReport&)> report, Clock clock)
    : total_(total),
      step_(step),
      report_(std::move(report)),
      clock_(std::move(clock)),
      start_(clock_()) {}

std::expected<void, std::string> Progress::take(std::string_view chunk) {
  received_ += chunk.size();
  // Example: with step 65536 and chunks of 40000, the second chunk (80000 > 65536) reports with
  // since_last 80000. With step 0, any non-empty chunk reports.
  if (received_ - last_reported_ > step_ || received_ == total_) {
    const std::chrono::duration<double> elapsed = clock_() - start_;
    const double seconds = elapsed.count();
    report_(ProgressReport{
        .received = received_,
        .since_last = received_ - last_reported_,
        .total = total_,
        .speed = seconds > 0 ? static_cast<double>(received_) / seconds : 0.0,
    });
    last_reported_ = received_;
  }
  return {};
}

}  // namespace launcher_lib::transfer
