// Semantic versions ("1.2.3", "1.2.3-rc.1", "1.2.3+build") and their precedence, for deciding
// whether a published launcher version is newer than the running one. Pure; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_lib::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty: a release
  std::string build;                     // ignored by the ordering
};

// Fails with "invalid version `TEXT`" when `text` is not a semantic version (no leading zeros
// in numbers, no empty identifiers).
std::expected<Version, std::string> parse_version(std::string_view text);

// Precedence: numbers first; a pre-release sorts before its release; pre-release identifiers
// compare one by one (numeric ones as numbers and below alphanumeric ones, the shorter list
// first when one is a prefix of the other). The build part plays no part.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// Whether the version `published` is newer than `running`: the one test of whether a release
// may replace the running launcher. Fails with `parse_version`'s text for `published`, then
// for `running`.
std::expected<bool, std::string> is_newer(std::string_view published, std::string_view running);

}  // namespace launcher_lib::updater
