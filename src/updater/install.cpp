/*
 * Runs the dpkg tools as child processes through posix_spawn, with input from /dev/null and output
 * and errors sharing one pipe. Their wait status and output become texts: a signal, an exit code,
 * pkexec's refusal or the most telling output line. It also reads a package's name and version
 * from its control fields and checks them against the announced and running versions.
 */
#include "updater/install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "os/error.h"
#include "os/file.h"
#include "os/lines.h"
#include "updater/version.h"

// posix_spawn hands this process's environment to every child.
extern char** environ;

namespace launcher_lib::updater {
namespace {

constexpr const char* kDpkg = "/usr/bin/dpkg";
constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kDpkgDeb = "/usr/bin/dpkg-deb";

// Why the installer failed: the first line of its output that reports an error (dpkg's own
// reason, before its summary), else the last non-empty line.
std::string failure_reason(std::string_view output) {
  std::string_view last;
  while (!output.empty()) {
    auto line = os::next_line(output);
    // Trailing carriage returns and spaces are removed first, then leading spaces, so a CRLF line
    // still matches and comes back trimmed.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ')
      line.remove_prefix(1);
    // Any substring counts: "dpkg: error processing package x" is returned at once, whatever lines
    // follow it.
    if (line.find("error") != std::string_view::npos)
      return std::string(line);
    if (!line.empty())
      last = line;
  }
  return std::string(last);
}

// Why a program failed to run: it could not be started, or not be waited for.
struct RunFailure {
  // True when the program started but waitpid failed, so callers can word the failure differently.
  bool waited = false;
  std::string reason;
};

struct ProgramEnd {
  int status = 0;      // as waitpid gives it
  std::string output;  // standard output and error, in the order written, cut at 64 KiB
};

// Runs `argv` (no shell) with no input and waits for it.
std::expected<ProgramEnd, RunFailure> run_program(const std::vector<std::string>& argv) {
  if (argv.empty())
    return std::unexpected(RunFailure{false, "no program"});
  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of the child, except the copies dup2 makes on descriptors 1 and
  // 2, since dup2 clears the flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    return std::unexpected(RunFailure{false, os::error_description(errno)});
  const os::Fd output(pipe_fds[0]);
  os::Fd output_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output_end.get(), STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn does not search PATH, which is why the programs are given as absolute paths.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Only the child writes now: the read below ends when it and its children have exited.
  (void)output_end.close();
  // Both pipe ends are closed on this return too: one above, the other by its destructor.
  if (rc != 0)
    return std::unexpected(RunFailure{false, os::error_description(rc)});

  // The output is kept to explain a failure; a runaway one is cut to its start.
  ProgramEnd ended;
  char buffer[4096];
  for (;;) {
    const auto got = os::read_some(output.get(), buffer, sizeof buffer);
    if (!got || *got == 0)
      break;
    // Reading continues past the cut so that a chatty child never blocks on a full pipe.
    if (ended.output.size() < 64 * 1024)
      ended.output.append(buffer, *got);
  }

  // EINTR retries the wait; any other error is reported as a wait failure.
  while (waitpid(pid, &ended.status, 0) < 0) {
    if (errno != EINTR)
      return std::unexpected(RunFailure{true, os::error_description(errno)});
  }
  return ended;
}

}  // namespace

std::vector<std::string> install_command(const std::filesystem::path& package, bool as_root) {
  std::vector<std::string> argv;
  if (!as_root)
    argv.emplace_back(kPkexec);
  // Example: package /tmp/u.deb, not as root, gives /usr/bin/pkexec /usr/bin/dpkg -i /tmp/u.deb.
  argv.insert(argv.end(), {kDpkg, "-i", package.string()});
  return argv;
}

std::expected<void, std::string> run_installer(const std::vector<std::string>& argv) {
  auto ended = run_program(argv);
  if (!ended)
    return std::unexpected(
        ended.error().waited
            ? fmt::format("the package installer could not be waited for: {}", ended.error().reason)
            : fmt::format("the package installer could not be started: {}", ended.error().reason));
  const int status = ended->status;
  // A signal is checked before the exit code, which carries no meaning in that case.
  if (WIFSIGNALED(status))
    return std::unexpected(
        fmt::format("the package installer was ended by signal {}", WTERMSIG(status)));
  const int code = WEXITSTATUS(status);
  if (code == 0)
    return {};
  // pkexec: 126 the prompt was dismissed, 127 not authorised.
  if (argv[0] == kPkexec && (code == 126 || code == 127))
    return std::unexpected(std::string("the installation was not authorised"));
  // Example: dpkg exits with 1 and prints a line containing "error", so the text ends with that
  // line.
  auto reason = failure_reason(ended->output);
  if (reason.empty())
    return std::unexpected(fmt::format("the package installer failed with exit code {}", code));
  return std::unexpected(
      fmt::format("the package installer failed with exit code {}: {}", code, reason));
}

std::expected<PackageFields, std::string> read_package_fields(
    const std::filesystem::path& package) {
  const auto unreadable = [](std::string_view reason) {
    return std::unexpected(
        fmt::format("the update package's control fields cannot be read: {}", reason));
  };
  auto ended = run_program({kDpkgDeb, "--field", package.string(), "Package", "Version"});
  if (!ended)
    return unreadable(ended.error().reason);
  // A signal and a non-zero exit both count as failure, and the output's reason explains it when
  // there is one.
  if (!WIFEXITED(ended->status) || WEXITSTATUS(ended->status) != 0) {
    auto reason = failure_reason(ended->output);
    return unreadable(reason.empty() ? "dpkg-deb failed" : reason);
  }
  PackageFields fields;
  std::string_view output = ended->output;
  while (!output.empty()) {
    auto line = os::next_line(output);
    if (line.starts_with("Package: "))
      fields.package = line.substr(9);
    else if (line.starts_with("Version: "))
      fields.version = line.substr(9);
  }
  return fields;
}

std::expected<void, std::string> check_package_fields(const PackageFields& fields,
                                                      std::string_view name,
                                                      std::string_view announced,
                                                      std::string_view running) {
  if (fields.package != name)
    return std::unexpected(
        fmt::format("the update package is `{}`, not `{}`", fields.package, name));
  // The version text must match exactly. The newer-than test is left to is_newer, and its failure
  // is passed on.
  if (fields.version != announced)
    return std::unexpected(fmt::format(
        "the update package has version `{}`, not the announced `{}`", fields.version, announced));
  auto newer = is_newer(announced, running);
  if (!newer)
    return std::unexpected(std::move(newer.error()));
  if (!*newer)
    return std::unexpected(
        fmt::format("the update package's version `{}` is not newer than the running version `{}`",
                    announced, running));
  return {};
}

std::expected<void, std::string> install_package(const std::filesystem::path& package) {
  // When already running as root, dpkg is called directly; otherwise it goes through pkexec.
  return run_installer(install_command(package, geteuid() == 0));
}

}  // namespace launcher_lib::updater
