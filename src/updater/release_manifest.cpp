/*
 * Fills the update endpoint's address template and reads the endpoint's answer into a `Release`.
 * `endpoint_url` substitutes the build target's values and only then checks that the result is an
 * https address. `read_answer` first settles the status and the version, returning none for 204 or
 * a version that is not newer, and only then looks for `url` and `signature`. It takes them from
 * the `platforms` entry for this target when the answer has a `platforms` member, and from the top
 * level only when it has none.
 */
#include "updater/release_manifest.h"

#include <fmt/format.h>

#include "os/ascii.h"
#include "updater/version.h"

namespace launcher_lib::updater {
namespace {

using nlohmann::json;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement value that itself contains `from`
  // is not replaced again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A missing member and a member that is not a string both give none, so a numeric `version` reads
// as unset.
std::optional<std::string> string_member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool is_https_address(std::string_view url) {
  const std::string scheme = os::ascii_lower(url.substr(0, url.find(':')));
  return scheme == "https" && url.find("://") == scheme.size();
}

std::expected<std::string, std::string> endpoint_url(std::string_view endpoint,
                                                     const BuildTarget& target) {
  std::string url(endpoint);
  replace_all(url, "{{target}}", target.os);
  replace_all(url, "{{arch}}", target.arch);
  replace_all(url, "{{current_version}}", target.current_version);
  replace_all(url, "{{bundle_type}}", target.bundle_type);
  // The whole substituted address is checked, so a placeholder value that changes the scheme is
  // caught too.
  if (!is_https_address(url))
    return std::unexpected(fmt::format("the update endpoint `{}` does not use HTTPS", url));
  return url;
}

std::expected<std::optional<Release>, std::string> read_answer(int status, std::string_view body,
                                                               const BuildTarget& target) {
  // 204 is tested before the 2xx range, so it means "no update" rather than an answer to parse.
  if (status == 204)
    return std::nullopt;
  if (status < 200 || status > 299)
    return std::unexpected(fmt::format("the update endpoint answered with status {}", status));
  // Parsing without exceptions marks bad JSON as discarded instead of throwing.
  json answer = json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object())
    return std::unexpected(std::string("the update endpoint's answer is not a JSON object"));

  auto version_text = string_member(answer, "version");
  if (!version_text)
    return std::unexpected(std::string("the `version` field was not set on the updater response"));
  auto newer = is_newer(*version_text, target.current_version);
  if (!newer)
    return std::unexpected(std::move(newer.error()));
  if (!*newer)
    return std::nullopt;

  Release release;
  release.version = *version_text;
  release.notes = string_member(answer, "notes");
  release.pub_date = string_member(answer, "pub_date");

  const json* source = &answer;
  if (auto platforms = answer.find("platforms"); platforms != answer.end()) {
    const std::string full = fmt::format("{}-{}-{}", target.os, target.arch, target.bundle_type);
    const std::string plain = fmt::format("{}-{}", target.os, target.arch);
    if (!platforms->is_object())
      return std::unexpected(
          fmt::format("the platform `{}` was not found in the response `platforms` object", plain));
    // The full name, e.g. "linux-x86_64-deb", is preferred. "linux-x86_64" is the fallback, and it
    // is the name every failure reports.
    auto entry = platforms->find(full);
    if (entry == platforms->end())
      entry = platforms->find(plain);
    if (entry == platforms->end() || !entry->is_object())
      return std::unexpected(
          fmt::format("the platform `{}` was not found in the response `platforms` object", plain));
    source = &*entry;
  }
  auto url = string_member(*source, "url");
  if (!url)
    return std::unexpected(std::string("the `url` field was not set on the updater response"));
  auto signature = string_member(*source, "signature");
  if (!signature)
    return std::unexpected(
        std::string("the `signature` field was not set on the updater response"));
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  // `source` may point into `answer`, so the answer is moved only after `url` and `signature` have
  // been read from it.
  release.raw = std::move(answer);
  return release;
}

}  // namespace launcher_lib::updater
