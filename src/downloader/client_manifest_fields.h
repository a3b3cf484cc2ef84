// The fields of the three manifest records, shared by the two manifest readers
// (`client_manifest.cpp`, which reports faults with positions, and `client_manifest_one_pass.cpp`,
// which takes only well-formed text), so that both read the same names in the same order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace launcher_lib::downloader::manifest_fields {

// What a place in the document must hold.
enum class Kind : std::uint8_t { Manifest, Entry, Archive, Files, U32, U64, Str, Skip };

struct Field {
  std::string_view name;
  Kind kind;
};

inline constexpr std::array<Field, 3> kManifestFields{
    {{"version", Kind::U32}, {"files", Kind::Files}, {"archive", Kind::Archive}}};
inline constexpr std::array<Field, 2> kEntryFields{{{"size", Kind::U64}, {"hash", Kind::Str}}};
inline constexpr std::array<Field, 3> kArchiveFields{
    {{"name", Kind::Str}, {"size", Kind::U64}, {"hash", Kind::Str}}};

// Nesting deeper than this in text input is refused before the JSON parser goes further.
inline constexpr std::size_t kMaxDepth = 128;

}  // namespace launcher_lib::downloader::manifest_fields
