// Installs a verified update package as a Debian package.
//
// Runs "/usr/bin/dpkg -i FILE" directly when the process runs as root, else
// "/usr/bin/pkexec /usr/bin/dpkg -i FILE" (the desktop's authorisation prompt). The program is
// started with an argument array (posix_spawn, no shell), so nothing in FILE is interpreted.
// Blocks until the installer ends (never on the GTK main thread).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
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

// `run_installer(install_command(package, geteuid() == 0))`.
std::expected<void, std::string> install_package(const std::filesystem::path& package);

}  // namespace launcher_lib::updater
