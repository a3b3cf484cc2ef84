/*
 * Builds the application's context from compiled-in constants: the window setup, the updater
 * plugin settings, the identifier and bundle type, the package record and a drawn 32 x 32 icon,
 * plus the asset table pointer it is given. The package version comes from `parse_semver` over
 * `kVersion`, and a failed parse is the only way `build_context` fails. `parse_semver` accepts
 * strictly "MAJOR.MINOR.PATCH" in plain decimal. `app_data_dir` joins the platform data directory
 * with the identifier and passes on its failure text unchanged.
 */
#include "shell/context.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "platform.h"
#include "shell/updater_settings.h"

namespace launcher_shell {
namespace {

// The product emblem: a gold diamond with a darker rim, on transparent pixels.
std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
  // Zero-initialized, so every pixel outside the diamond stays fully transparent (alpha 0).
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // Distance from the centre (15.5, 15.5) measured as |dx| + |dy|, which gives a diamond.
      // Pixel (15, 15) gives d = 1 (interior). Pixel (2, 15) gives d = 14 (rim, still drawn).
      // Pixel (0, 15) gives d = 16 (transparent).
      double d = std::abs(x - 15.5) + std::abs(y - 15.5);
      std::uint8_t* p = &px[(y * 32 + x) * 4];
      if (d <= 14.0) {
        bool rim = d > 11.5;
        p[0] = rim ? 0xB8 : 0xF2;
        p[1] = rim ? 0x86 : 0xAF;
        p[2] = rim ? 0x0B : 0x4E;
        p[3] = 0xFF;
      }
    }
  return px;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  // The three fields are filled in order by one loop, with a "." required before the second and
  // third.
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.')
        return std::unexpected(fmt::format("invalid version `{}`", text));
      ++p;
    }
    // No leading zeros, no sign: plain decimal numbers only.
    if (p == end || (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9'))
      return std::unexpected(fmt::format("invalid version `{}`", text));
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    // A number too large for 64 bits fails here, as does a part that does not start with a digit.
    if (ec != std::errc{})
      return std::unexpected(fmt::format("invalid version `{}`", text));
    p = next;
  }
  if (p != end)
    return std::unexpected(fmt::format("invalid version `{}`", text));
  return v;
}

std::expected<AppContext, std::string> build_context(const AssetSet* assets) {
  AppContext ctx;
  ctx.window = WindowConfig{
      .label = std::string(kMainWindowLabel),
      .title = std::string(kProductName),
      .width = 960.0,
      .height = 680.0,
      .center = true,
      .resizable = false,
      .transparent = true,
      .decorations = false,
      .url = "index.html",
  };
  ctx.plugin_settings = {
      {"updater", {{"endpoints", {std::string(kUpdateEndpoint)}}, {"pubkey", kUpdatePubkey}}}};
  ctx.identifier = std::string(kIdentifier);
  ctx.bundle_type = std::string(kBundleType);
  auto version = parse_semver(kVersion);
  if (!version)
    return std::unexpected(version.error());
  ctx.package = PackageInfo{.name = std::string(kProductName),
                            .authors = "Quillan",
                            .description = "Quillan Launcher",
                            .crate_name = "launcher",
                            .version = *version};
  ctx.icon = make_icon();
  ctx.assets = assets;
  return ctx;
}

std::expected<std::filesystem::path, std::string> app_data_dir() {
  auto base = launcher_lib::platform::data_dir();
  if (!base)
    return std::unexpected(base.error());
  return *base / kIdentifier;
}

}  // namespace launcher_shell
