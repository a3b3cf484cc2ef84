// Feeds arbitrary bytes to the manifest text reader. Besides the sanitizers' checks: every
// refusal carries a position, and whatever the text reader accepts reads the same from the
// parsed value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "downloader/client_manifest.h"

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto from_text = launcher_lib::downloader::read_manifest_text(text);
  if (!from_text) {
    if (from_text.error().find(" at line ") == std::string::npos)
      broken("refusal without a position", from_text.error());
    return 0;
  }
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded())
    broken("accepted text that is not JSON", text);
  const auto from_value = launcher_lib::downloader::read_manifest_value(value);
  if (!from_value)
    broken("value refused what the text gave", from_value.error());
  if (*from_value != *from_text)
    broken("value and text read differently", text);
  return 0;
}
