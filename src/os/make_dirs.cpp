#include "os/make_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace launcher_lib::os {
namespace {

// `last`: the name is the directory to make itself, not one on the way to it.
std::expected<Fd, Errno> step_into(int parent, const std::string& name, bool last) {
  auto fd = open_or_make_dir_at(parent, name.c_str(), 0777);
  if (fd || fd.error() != ENOTDIR)
    return fd;
  // Something other than a directory stands there: a link is not followed; otherwise the
  // error is mkdir's for the whole path: EEXIST for the directory itself, ENOTDIR for a file
  // on the way to it.
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(ELOOP);
  return std::unexpected(last ? EEXIST : ENOTDIR);
}

}  // namespace

std::expected<void, MakeDirsFailure> make_dirs(const std::filesystem::path& path,
                                               MakeDirsOptions options) {
  std::filesystem::path at;
  const auto failed = [&](Errno error) { return std::unexpected(MakeDirsFailure{at, error}); };
  for (auto part = path.begin(); part != path.end(); ++part) {
    at /= *part;
    if (::mkdir(at.c_str(), 0777) == 0)
      continue;
    if (errno != EEXIST)
      return failed(errno);
    struct stat st {};
    if (std::next(part) != path.end() || !options.replace_non_directory) {
      if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return failed(EEXIST);
      continue;
    }
    if (::lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      continue;
    if (::unlink(at.c_str()) != 0 && errno != ENOENT)
      return failed(errno);
    if (::mkdir(at.c_str(), 0777) != 0)
      return failed(errno);
  }
  return {};
}

std::expected<Fd, Errno> open_or_make_dir_at(int parent, const char* name, mode_t mode) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
  auto fd = open_at(parent, name, kFlags);
  if (!fd && fd.error() == ENOENT) {
    if (::mkdirat(parent, name, mode) != 0 && errno != EEXIST)
      return std::unexpected(errno);
    fd = open_at(parent, name, kFlags);
  }
  return fd;
}

std::expected<int, Errno> DirectoryMaker::open(std::span<const std::string_view> steps) {
  if (!root_) {
    auto root = os::open(root_path_, O_RDONLY | O_DIRECTORY);
    if (!root && root.error() == ENOENT) {
      if (auto made = make_dirs(root_path_); !made)
        return std::unexpected(made.error().error);
      root = os::open(root_path_, O_RDONLY | O_DIRECTORY);
    }
    if (!root)
      return std::unexpected(root.error());
    root_ = std::move(*root);
  }
  bool climbs = false;
  for (const auto step : steps)
    climbs = climbs || step == "..";
  std::size_t start = 0;
  if (climbs) {
    chain_.clear();  // walk every step again: directories left by ".." are still made
  } else {
    while (start < steps.size() && start < chain_.size() && chain_[start].first == steps[start])
      ++start;
    chain_.resize(start);
  }
  for (std::size_t i = start; i < steps.size(); ++i) {
    if (steps[i] == "..") {
      if (!chain_.empty())
        chain_.pop_back();
      continue;
    }
    auto at = deepest();
    auto fd = at ? step_into(*at, std::string(steps[i]), i + 1 == steps.size())
                 : std::unexpected(at.error());
    if (!fd) {
      chain_.clear();
      return std::unexpected(fd.error());
    }
    chain_.emplace_back(std::string(steps[i]), std::move(*fd));
    let_go_above(chain_.size() - 1);
  }
  auto at = deepest();
  if (!at)
    chain_.clear();
  return at;
}

void DirectoryMaker::let_go_above(std::size_t index) {
  if (index >= kHeldLevels)
    chain_[index - kHeldLevels].second = Fd();
}

// The chain's last directory, stepped down to again by name when it was let go of.
std::expected<int, Errno> DirectoryMaker::deepest() {
  std::size_t held = chain_.size();
  while (held > 0 && !chain_[held - 1].second)
    --held;
  for (; held < chain_.size(); ++held) {
    auto fd = step_into(held == 0 ? root_.get() : chain_[held - 1].second.get(), chain_[held].first,
                        false);
    if (!fd)
      return std::unexpected(fd.error());
    chain_[held].second = std::move(*fd);
    let_go_above(held);
  }
  return current();
}

}  // namespace launcher_lib::os
