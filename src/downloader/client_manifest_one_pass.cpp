/*
 * Reads a manifest from JSON text in one forward pass over a strict scanner and gives up with no
 * result at the first fault of any kind; `read_manifest_text` tries it first and, on an empty
 * result, falls back to the full reader, which finds and positions the error. Each record reader
 * checks for '[' to choose array form, fields in table order, and otherwise reads object form
 * through `members`, which maps each key to its index in the shared field table and calls back the
 * record's reader for that index.
 */
#include "downloader/client_manifest_one_pass.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "downloader/client_manifest_fields.h"
#include "json/strict_scanner.h"

namespace launcher_lib::downloader {
namespace {

namespace jt = json_text;
using namespace manifest_fields;

class QuickReader {
 public:
  explicit QuickReader(std::string_view text) : scan_(text) {}

  std::optional<Manifest> read() {
    Manifest manifest;
    // The manifest must be followed by nothing but what `at_end` accepts; any trailing content
    // makes the whole read fail.
    if (!manifest_record(manifest) || !scan_.at_end())
      return std::nullopt;
    return manifest;
  }

 private:
  // Records nest three deep (manifest, files, entry); values skipped inside them may nest this
  // much further, which keeps every accepted document well inside `kMaxDepth`.
  static constexpr int kSkipDepth = 100;

  bool manifest_record(Manifest& manifest) {
    if (scan_.take('['))
      return u32(manifest.version) && scan_.take(',') && files(manifest.files) && scan_.take(',') &&
             archive_record(manifest.archive) && scan_.take(']');
    // Index 2, `archive`, is the only index left for the default case, since `members` passes only
    // indices of `kManifestFields`.
    return members(kManifestFields, [&](std::size_t field) {
      switch (field) {
        case 0:
          return u32(manifest.version);
        case 1:
          return files(manifest.files);
        default:
          return archive_record(manifest.archive);
      }
    });
  }

  bool entry_record(ManifestEntry& entry) {
    if (scan_.take('['))
      return u64(entry.size) && scan_.take(',') && str(entry.hash) && scan_.take(']');
    return members(kEntryFields, [&](std::size_t field) {
      return field == 0 ? u64(entry.size) : str(entry.hash);
    });
  }

  bool archive_record(ArchiveEntry& archive) {
    if (scan_.take('['))
      return str(archive.name) && scan_.take(',') && u64(archive.size) && scan_.take(',') &&
             str(archive.hash) && scan_.take(']');
    return members(kArchiveFields, [&](std::size_t field) {
      switch (field) {
        case 0:
          return str(archive.name);
        case 1:
          return u64(archive.size);
        default:
          return str(archive.hash);
      }
    });
  }

  // An object holding every one of `fields` once, `read(index)` reading each field's value;
  // other members are skipped.
  template <class Read>
  bool members(std::span<const Field> fields, Read read) {
    if (!scan_.take('{'))
      return false;
    // Bit i is set once field i has been read; the tables hold at most three fields, so the mask
    // fits easily.
    std::uint32_t seen = 0;
    if (!scan_.take('}')) {
      do {
        const auto key = scan_.string();
        if (!key || !scan_.take(':'))
          return false;
        const auto field = std::ranges::find(fields, *key, &Field::name);
        if (field == fields.end()) {
          // Unknown members are stepped over within the nesting bound `kSkipDepth`; a failed skip
          // fails the read.
          if (!scan_.skip_value(kSkipDepth))
            return false;
          continue;
        }
        const auto index = static_cast<std::size_t>(field - fields.begin());
        // A repeated field fails the read, so the full reader can report "duplicate field".
        if ((seen & (1u << index)) != 0 || !read(index))
          return false;
        seen |= 1u << index;
      } while (scan_.take(','));
      if (!scan_.take('}'))
        return false;
    }
    // Every field must have been met: three fields need `seen == 0b111` (7), two need 3.
    return seen == (1u << fields.size()) - 1;
  }

  bool files(std::unordered_map<std::string, ManifestEntry>& files) {
    if (!scan_.take('{'))
      return false;
    if (scan_.take('}'))
      return true;
    do {
      const auto key = scan_.string();
      if (!key)
        return false;
      std::string path(*key);
      ManifestEntry entry;
      if (!scan_.take(':') || !entry_record(entry))
        return false;
      // A repeated path keeps the later entry, as in the full reader.
      files.insert_or_assign(std::move(path), std::move(entry));
    } while (scan_.take(','));
    return scan_.take('}');
  }

  bool u32(std::uint32_t& out) {
    const auto value = scan_.unsigned_integer();
    // For example, 4294967296 is one past the u32 maximum and fails the read.
    if (!value || *value > std::numeric_limits<std::uint32_t>::max())
      return false;
    out = static_cast<std::uint32_t>(*value);
    return true;
  }

  bool u64(std::uint64_t& out) {
    const auto value = scan_.unsigned_integer();
    if (!value)
      return false;
    out = *value;
    return true;
  }

  bool str(std::string& out) {
    const auto value = scan_.string();
    if (!value)
      return false;
    out.assign(*value);
    return true;
  }

  jt::StrictScanner scan_;
};

}  // namespace

std::optional<Manifest> read_well_formed_manifest(std::string_view text) {
  return QuickReader(text).read();
}

}  // namespace launcher_lib::downloader
