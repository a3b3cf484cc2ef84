/*
 * A page URI is mapped to an embedded asset. asset_path_of reduces the URI to a relative,
 * percent-decoded path. lookup_asset tries several keys built from that path and brotli-decodes
 * the first stored asset that decodes. content_type_for picks the response's MIME type from the
 * matched key's extension.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <brotli/decode.h>
#include <glib.h>

#include "os/ascii.h"
#include "shell/gref.h"

namespace launcher_shell {
namespace {

// Percent-decodes byte-wise; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The two hex digits must both exist: "%41" gives "A", while a trailing "%4" is kept
    // literally. Decoding runs after the query is cut off, so "%3F" yields a literal '?' in the
    // path.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = launcher_lib::os::hex_value(in[i + 1]), lo = launcher_lib::os::hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  // Byte sequences that are not UTF-8 become U+FFFD.
  GRef<gchar> valid(g_utf8_make_valid(out.data(), static_cast<gssize>(out.size())));
  // The GLib string is copied into the returned std::string before GRef frees it.
  return valid.get();
}

const Asset* find(const AssetSet& set, std::string_view key) {
  auto it = std::find_if(set.assets.begin(), set.assets.end(),
                         [&](const Asset& a) { return a.key == key; });
  return it == set.assets.end() ? nullptr : &*it;
}

}  // namespace

std::string asset_path_of(std::string_view uri) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  if (auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
    uri.remove_prefix(scheme_end + 3);
    auto slash = uri.find('/');
    uri = slash == std::string_view::npos ? std::string_view{} : uri.substr(slash);
  }
  if (uri.ends_with('/'))
    uri.remove_suffix(1);
  std::string path = percent_decode(uri);
  if (path.starts_with('/'))
    path.erase(0, 1);
  return path;
}

std::optional<std::string> brotli_decode(const unsigned char* begin, const unsigned char* end) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state)
    return std::nullopt;
  std::string out;
  std::size_t available_in = static_cast<std::size_t>(end - begin);
  const uint8_t* next_in = begin;
  std::array<uint8_t, 64 * 1024> buffer;
  for (;;) {
    std::size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS)
      // Trailing bytes after the stream's end mean the stored form is damaged.
      return available_in == 0 ? std::optional<std::string>(std::move(out)) : std::nullopt;
    // The output buffer filled up, so the loop decodes again into the same buffer after its bytes
    // were appended.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
      continue;
    return std::nullopt;  // error, or the input ended before the stream did
  }
}

std::optional<ServedAsset> lookup_asset(const AssetSet& set, std::string_view uri) {
  std::string path = asset_path_of(uri);
  if (path.empty())
    path = "index.html";
  // For path "settings" the keys are "/settings", "/settings.html", "/settings/index.html" and
  // then "/index.html". Any path without its own asset is therefore served the index page.
  const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html",
                                                 "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    const Asset* asset = find(set, key);
    if (!asset)
      continue;
    auto body = brotli_decode(asset->begin, asset->end);
    // An asset that fails to decode is skipped like a missing one. A damaged entry therefore falls
    // through to the next candidate, possibly "/index.html".
    if (!body)
      continue;
    return ServedAsset{key, std::string(content_type_for(key)), std::move(*body)};
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},          {".png", "image/png"},
      {".svg", "image/svg+xml"},     {".json", "application/json"}, {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},       {".webp", "image/webp"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},        {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  };
  // Only the last path segment is lowercased and tested. With no '/', find_last_of gives npos, and
  // npos + 1 wraps to 0, so the whole key is used. For example, "/img/Logo.PNG" gives "logo.png"
  // and image/png.
  const std::string lower = launcher_lib::os::ascii_lower(key.substr(key.find_last_of('/') + 1));
  for (const auto& [ext, type] : kTypes)
    if (lower.ends_with(ext))
      return type;
  return "application/octet-stream";
}

}  // namespace launcher_shell
