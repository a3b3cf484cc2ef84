// Reading a `Manifest` from JSON and writing a `ManifestEntry` to JSON.
//
// One reader serves two inputs: the JSON text of a manifest document (bytes as received) and
// an already parsed JSON value. Each of the three records (`Manifest`, `ManifestEntry`,
// `ArchiveEntry`) may be given in object form (members named like the fields, in any order,
// others skipped) or array form (the fields in declaration order:
// [version, files, archive], [size, hash], [name, size, hash]); every field is required.
// `files` is an object from path to entry; a path repeated in text input keeps the later
// entry. `version` takes an integer 0..4294967295 and `size` 0..18446744073709551615; a number
// with a fraction or an exponent is a type error, one beyond 64 bits reads as floating point.
// Only shape and ranges are tested: every string is taken unchanged.
//
// Failure texts (all or nothing: on failure no manifest is returned):
//   "missing field `{}`", "duplicate field `{}`" (text only), "invalid length {n}, expected
//   {what}", "invalid type: {found}, expected {what}", "invalid value: {found}, expected
//   {what}", "trailing characters" (text only), the JSON syntax errors of text input, and
//   "recursion limit exceeded" for text nested deeper than 128 levels.
// Text input appends " at line {line} column {column}" to each (line from 1; column = bytes of
// that line read up to the last byte of the token where the fault was found, look-ahead after
// a number not counted); value input appends nothing.
//
// Pure functions; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "downloader/types.h"

namespace launcher_lib::downloader {

// Strict JSON: no byte-order mark, no comments, no trailing commas, nothing but white space
// after the document. Duplicate field members are refused when their second occurrence is
// read; members are read in document order, so of two faults the earlier one is reported.
std::expected<Manifest, std::string> read_manifest_text(std::string_view text);

// The same rules over a parsed value. Object members are read in byte order of their names
// (for a `Manifest`: `archive`, `files`, `version`); an array longer than its record reads
// "invalid length {n}, expected fewer elements in array".
std::expected<Manifest, std::string> read_manifest_value(const nlohmann::json& value);

// {"size": <integer>, "hash": <string>} as a JSON object value (whose members, like every
// object value's, end up sorted by name when written).
nlohmann::json manifest_entry_to_json(const ManifestEntry& entry);

// The same, for nlohmann's conversions (`nlohmann::json j = entry;`, maps of entries).
void to_json(nlohmann::json& out, const ManifestEntry& entry);

}  // namespace launcher_lib::downloader
