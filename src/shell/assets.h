// The embedded asset table and how a request on the application's scheme is answered from it.
// Pure functions over constant data: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace launcher_shell {

// One stored asset: a complete brotli stream between `begin` and `end`.
struct Asset {
  std::string_view key;  // "/index.html"
  const unsigned char* begin;
  const unsigned char* end;
};

struct AssetSet {
  std::span<const Asset> assets;
  // Content-security sources of the script modules ("'sha256-...'"); carried, never applied.
  std::span<const std::string_view> csp_hashes;
};

// The table built into the executable from the front end's files (generated at build time).
const AssetSet& embedded_assets();

struct ServedAsset {
  std::string key;           // the key that answered, with its leading "/"
  std::string content_type;  // from the key's file name
  std::string body;          // the decoded bytes
};

// Answers a request for `uri` ("launcher://localhost/assets/x.js?v=1", or a bare path): cuts
// at the first "?" or "#", drops scheme and host, drops one trailing "/", percent-decodes
// (invalid UTF-8 replaced), treats an empty path as "index.html", and tries the path, path +
// ".html", path + "/index.html" and "index.html" in that order. A stream that does not decode
// counts as absent. None only when not even "/index.html" decodes.
std::optional<ServedAsset> lookup_asset(const AssetSet& set, std::string_view uri);

// The path part of `uri` after the cuts and decoding above, without its leading "/"
// ("" for the bare origin).
std::string asset_path_of(std::string_view uri);

// Content type by file name: HTML, JavaScript, CSS, PNG, SVG, JSON, ... and
// "application/octet-stream" for anything unknown.
std::string_view content_type_for(std::string_view key);

// Decodes one complete brotli stream; none when it is damaged or truncated.
std::optional<std::string> brotli_decode(const unsigned char* begin, const unsigned char* end);

}  // namespace launcher_shell
