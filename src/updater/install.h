// Installs a verified update package as a Debian package, and reads what a package says it is.
//
// Runs "/usr/bin/dpkg -i FILE" directly when the process runs as root, else
// "/usr/bin/pkexec /usr/bin/dpkg -i FILE" (the desktop's authorisation prompt). The program is
// started with an argument array (posix_spawn, no shell), so nothing in FILE is interpreted.
// Blocks until the installer ends (never on the GTK main thread).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_lib::updater {

// The installer's command line for `package`: dpkg as root, else through pkexec.
std::vector<std::string> install_command(const std::filesystem::path& package, bool as_root);

// Runs `argv` and waits. Fails with
//   "the package installer could not be started: REASON"
//   "the installation was not authorised"                 (pkexec: dismissed or refused)
//   "the package installer failed with exit code N: REASON" (the first line of its
//                                   output that reports an error, else its last line)
//   "the package installer was ended by signal N"
std::expected<void, std::string> run_installer(const std::vector<std::string>& argv);

// The package's own `Package` and `Version` control fields
// ("/usr/bin/dpkg-deb --field FILE Package Version"; a field it lacks stays empty). Fails with
// "the update package's control fields cannot be read: REASON" (dpkg-deb's own reason).
struct PackageFields {
  std::string package;
  std::string version;
};
std::expected<PackageFields, std::string> read_package_fields(const std::filesystem::path& package);

// Whether a package with `fields` may replace the running launcher: it is `name`, at exactly
// the `announced` version, and that version is newer than `running`. Fails with
//   "the update package is `PACKAGE`, not `NAME`"
//   "the update package has version `VERSION`, not the announced `ANNOUNCED`"
//   "the update package's version `ANNOUNCED` is not newer than the running version `RUNNING`"
//   "invalid version `TEXT`"
std::expected<void, std::string> check_package_fields(const PackageFields& fields,
                                                      std::string_view name,
                                                      std::string_view announced,
                                                      std::string_view running);

// `run_installer(install_command(package, geteuid() == 0))`.
std::expected<void, std::string> install_package(const std::filesystem::path& package);

}  // namespace launcher_lib::updater
