/*
 * Keeps one digest per file, keyed by device and inode, along with the size and modification and
 * change times seen just after it was written. A lookup hands the digest back only while the
 * file's current metadata still matches all three.
 */
#include "downloader/written_digests.h"

#include <cstdint>
#include <functional>

namespace launcher_lib::downloader {
namespace {

// Both fields must match, so a change within the same second still counts as a difference.
bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

WrittenDigests::Stamp WrittenDigests::stamp_of(const struct stat& st) {
  return Stamp{.device = st.st_dev,
               .inode = st.st_ino,
               .size = st.st_size,
               .modified = st.st_mtim,
               .changed = st.st_ctim};
}

void WrittenDigests::add(const Stamp& stamp, std::string hash) {
  files_.insert_or_assign(Key{stamp.device, stamp.inode},
                          Written{stamp.size, stamp.modified, stamp.changed, std::move(hash)});
}

const std::string* WrittenDigests::find(const struct stat& st) const {
  const auto found = files_.find(Key{st.st_dev, st.st_ino});
  if (found == files_.end())
    return nullptr;
  const Written& w = found->second;
  // Any mismatch answers the same as an absent record, so the caller reads the file again.
  if (w.size != st.st_size || !same_time(w.modified, st.st_mtim) ||
      !same_time(w.changed, st.st_ctim))
    return nullptr;
  return &w.hash;
}

std::size_t WrittenDigests::KeyHash::operator()(const Key& key) const {
  return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(key.inode) * 0x9E3779B97F4A7C15u ^
                                    static_cast<std::uint64_t>(key.device));
}

}  // namespace launcher_lib::downloader
