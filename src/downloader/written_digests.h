// Digests of files this process has just written, kept for the scan that reads them next.
//
// Not synchronised: filled by one thread, then only read (by any number of threads at once).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>

namespace launcher_lib::downloader {

// Digests of files this process has just written itself (the unpacker digests the bytes it
// writes), each kept with the file's device, inode, size and modification and change times as
// they were once it was written. A scan given them takes a file's digest from here while the
// file still has all of these, and reads it otherwise: a file replaced, resized, touched or
// written to since is read again. (A rewrite of the same length within one tick of the file
// system's clock would keep the times; nothing but the launcher writes there meanwhile.)
class WrittenDigests {
 public:
  // What a file's metadata must still show for its recorded digest to stand.
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
  };
  static Stamp stamp_of(const struct stat& st);

  // Records `hash` for the file whose metadata, just after its last write, is `st` (or gave
  // `stamp`); a later record for the same file replaces it.
  void add(const struct stat& st, std::string hash) { add(stamp_of(st), std::move(hash)); }
  void add(const Stamp& stamp, std::string hash);
  // The digest recorded for the file whose metadata is now `st`, when it is still the same.
  const std::string* find(const struct stat& st) const;
  std::size_t size() const { return files_.size(); }

 private:
  struct Key {
    dev_t device;
    ino_t inode;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  struct Written {
    off_t size;
    timespec modified;
    timespec changed;
    std::string hash;
  };
  std::unordered_map<Key, Written, KeyHash> files_;
};

}  // namespace launcher_lib::downloader
