/*
 * Parses semantic version text into a `Version` and orders two of them. `parse_version` peels off
 * the build part after the first '+', then the pre-release part after the first '-' in what is
 * left, then requires exactly three plain numbers. `compare_versions` compares the numbers first,
 * then ranks a release above its pre-releases, then compares pre-release identifiers pair by pair.
 * `is_newer` parses both texts and asks for strictly greater, so an equal version, or one that
 * differs only in its build part, is never newer.
 */
#include "updater/version.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include <fmt/format.h>

namespace launcher_lib::updater {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Rejects a leading zero such as "01" but keeps "0". A value above 2^64-1, such as
// "18446744073709551616", fails in `from_chars` with a non-empty error code.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0'))
    return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

// Always yields at least one part. Empty input, a doubled dot or a dot at either end yields empty
// parts, and `is_identifier` or `is_digits` then refuses them. Example: "rc.1" gives {"rc", "1"}.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos)
      return parts;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
  auto invalid = [&] { return std::unexpected(fmt::format("invalid version `{}`", text)); };
  std::string_view rest = text;
  Version v;
  // '+' is looked for before '-', so a build part may hold dashes: "1.2.3+b-1" gives build "b-1"
  // and leaves "1.2.3". Build identifiers are not checked for leading zeros.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = rest.substr(plus + 1);
    for (auto part : split_dots(build))
      if (!is_identifier(part))
        return invalid();
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(rest.substr(dash + 1))) {
      // Only purely numeric pre-release identifiers are refused for a leading zero ("1.0.0-01").
      // An alphanumeric identifier such as "0a" is kept.
      if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0'))
        return invalid();
      v.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch))
    return invalid();
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    return c;
  // When exactly one side is a release, true <=> false makes the release greater. When both are
  // releases this gives equal.
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() <=> b.pre_release.empty();  // the release is greater
  const auto n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    // Compares length first, then text: "10" against "9" is greater because 2 > 1.
    if (xn && yn)
      // Equal-length digit strings without leading zeros compare like their numbers, even
      // beyond 64 bits.
      c = x.size() != y.size() ? x.size() <=> y.size() : x.compare(y) <=> 0;
    else if (xn != yn)
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = x.compare(y) <=> 0;
    if (c != 0)
      return c;
  }
  // All shared identifiers are equal, so the longer list wins: "rc" < "rc.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

std::expected<bool, std::string> is_newer(std::string_view published, std::string_view running) {
  auto candidate = parse_version(published);
  if (!candidate)
    return std::unexpected(std::move(candidate.error()));
  auto current = parse_version(running);
  if (!current)
    return std::unexpected(std::move(current.error()));
  // Strictly greater: "1.2.3+b" against "1.2.3" compares equal and gives false.
  return compare_versions(*candidate, *current) > 0;
}

}  // namespace launcher_lib::updater
