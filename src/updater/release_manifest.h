// The launcher update endpoint: its address template and its answer.
//
// The answer (JSON, status 200 to 299) holds `version`, optional `notes` and `pub_date`, and the
// package's `url` and `signature`, either in `platforms` keyed by target name or at the top
// level. Pure functions; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace launcher_lib::updater {

// What this build is: fills the placeholders and picks the `platforms` member.
struct BuildTarget {
  std::string os = "linux";
  std::string arch = "x86_64";
  std::string bundle_type = "deb";
  std::string current_version;  // the running launcher's version, e.g. "0.1.45"
};

// A newer release as the endpoint published it.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
  nlohmann::json raw;  // the answer as received
};

// Whether `url` is an https address ("https://", the scheme in any case).
bool is_https_address(std::string_view url);

// `endpoint` with "{{target}}", "{{arch}}", "{{current_version}}" and "{{bundle_type}}"
// replaced. Fails with "the update endpoint `URL` does not use HTTPS" unless the result is an
// https address.
std::expected<std::string, std::string> endpoint_url(std::string_view endpoint,
                                                     const BuildTarget& target);

// Reads the endpoint's answer. None when no update is published (status 204) or the published
// version is not newer than `target.current_version`. Fails on any other status outside 200 to
// 299, on a body that is not such a JSON object, and with the texts
//   "the platform `NAME` was not found in the response `platforms` object"
//   "the `url` field was not set on the updater response"
//   "the `signature` field was not set on the updater response"
std::expected<std::optional<Release>, std::string> read_answer(int status, std::string_view body,
                                                               const BuildTarget& target);

}  // namespace launcher_lib::updater
