/*
 * Compares the manifest with a local file map by hash alone: sizes are never compared, and local
 * files the manifest does not list are ignored. `out_of_step` asks the question; the other two
 * turn the same test into per-file texts and one message.
 */
#include "downloader/verify.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace launcher_lib::downloader {

// This stops at the first missing or differing file. An empty manifest is never out of step.
bool out_of_step(const Manifest& manifest, const LocalFileMap& local) {
  return std::ranges::any_of(manifest.files, [&](const auto& listed) {
    auto found = local.find(listed.first);
    return found == local.end() || found->second.hash != listed.second.hash;
  });
}

std::vector<std::string> verification_problems(const Manifest& manifest,
                                               const LocalFileMap& local) {
  std::vector<std::string> problems;
  for (const auto& [path, entry] : manifest.files) {
    auto found = local.find(path);
    if (found == local.end())
      problems.push_back(fmt::format("{}: missing after extraction", path));
    else if (found->second.hash != entry.hash)
      problems.push_back(
          fmt::format("{}: expected {}, got {}", path, entry.hash, found->second.hash));
  }
  return problems;
}

std::optional<std::string> verification_failure(const std::vector<std::string>& problems) {
  if (problems.empty())
    return std::nullopt;
  // The count covers every problem, while only the first `kProblemsShown` texts are joined, in the
  // map's unspecified iteration order.
  auto shown = std::span(problems).first(std::min(problems.size(), kProblemsShown));
  return fmt::format("Post-extraction verification failed ({} files): {}", problems.size(),
                     fmt::join(shown, "; "));
}

}  // namespace launcher_lib::downloader
