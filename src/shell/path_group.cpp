/*
 * Provides the "path" command group. `run_path_command` maps each command name to a purely lexical
 * path operation or to a lookup of a standard directory, and returns nullopt for a name it does
 * not know so that `PathGroup::handle` can return false. Every known command yields a result: a
 * JSON value the responder resolves with, or an error string it rejects with, including argument
 * errors from the `args` helpers. Results pass through `normalized`, except for extname and
 * is_absolute.
 */
#include "shell/path_group.h"

#include <unistd.h>

#include <filesystem>

#include <glib.h>

#include "commands/args.h"
#include "platform.h"
#include "shell/context.h"

namespace launcher_shell {

namespace args = launcher_lib::commands::args;

namespace {

namespace fs = std::filesystem;
using Result = std::expected<nlohmann::json, std::string>;

// Returns nullopt when GLib knows no such user directory.
std::optional<fs::path> special(GUserDirectory d) {
  const char* p = g_get_user_special_dir(d);
  if (!p)
    return std::nullopt;
  return fs::path(p);
}

// `n` is the page's numeric BaseDirectory value, and a number outside the switch falls through to
// nullopt. XDG_CACHE_HOME and XDG_CONFIG_HOME are used only when absolute; otherwise the value is
// home-relative, so XDG_CACHE_HOME="rel/x" gives <home>/.cache, and nullopt when home is unknown.
std::optional<fs::path> base_directory(int n) {
  auto home = launcher_lib::platform::home_dir();
  auto data = launcher_lib::platform::data_dir();
  auto app_data = app_data_dir();
  auto env_or = [&](const char* var, const char* rel) -> std::optional<fs::path> {
    const char* v = g_getenv(var);
    if (v && fs::path(v).is_absolute())
      return fs::path(v);
    if (!home)
      return std::nullopt;
    return *home / rel;
  };
  auto cache = env_or("XDG_CACHE_HOME", ".cache");
  auto config = env_or("XDG_CONFIG_HOME", ".config");
  switch (static_cast<BaseDirectory>(n)) {
    case BaseDirectory::Audio:
      return special(G_USER_DIRECTORY_MUSIC);
    case BaseDirectory::Cache:
      return cache;
    case BaseDirectory::Config:
      return config;
    case BaseDirectory::Data:
    case BaseDirectory::LocalData:
      // Data and LocalData share one directory, as AppData and AppLocalData do below.
      return data ? std::optional<fs::path>(*data) : std::nullopt;
    case BaseDirectory::Document:
      return special(G_USER_DIRECTORY_DOCUMENTS);
    case BaseDirectory::Download:
      return special(G_USER_DIRECTORY_DOWNLOAD);
    case BaseDirectory::Picture:
      return special(G_USER_DIRECTORY_PICTURES);
    case BaseDirectory::Public:
      return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    case BaseDirectory::Video:
      return special(G_USER_DIRECTORY_VIDEOS);
    case BaseDirectory::Resource: {
      std::error_code ec;
      // Resource is the directory holding the running executable, read through /proc; a failed
      // read gives nullopt.
      auto exe = fs::read_symlink("/proc/self/exe", ec);
      return ec ? std::nullopt : std::optional<fs::path>(exe.parent_path());
    }
    case BaseDirectory::Temp:
      return fs::temp_directory_path();
    case BaseDirectory::AppConfig:
      return config ? std::optional<fs::path>(*config / kIdentifier) : std::nullopt;
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData:
      return app_data ? std::optional<fs::path>(*app_data) : std::nullopt;
    case BaseDirectory::AppCache:
      return cache ? std::optional<fs::path>(*cache / kIdentifier) : std::nullopt;
    case BaseDirectory::AppLog:
      return app_data ? std::optional<fs::path>(*app_data / "logs") : std::nullopt;
    case BaseDirectory::Desktop:
      return special(G_USER_DIRECTORY_DESKTOP);
    case BaseDirectory::Executable:
      return home ? std::optional<fs::path>(*home / ".local/bin") : std::nullopt;
    case BaseDirectory::Font:
      return data ? std::optional<fs::path>(*data / "fonts") : std::nullopt;
    case BaseDirectory::Home:
      return home ? std::optional<fs::path>(*home) : std::nullopt;
    case BaseDirectory::Runtime: {
      const char* v = g_getenv("XDG_RUNTIME_DIR");
      return v ? std::optional<fs::path>(v) : std::nullopt;
    }
    case BaseDirectory::Template:
      return special(G_USER_DIRECTORY_TEMPLATES);
  }
  return std::nullopt;
}

// Works on the text alone, with no filesystem access. A trailing slash is dropped except on the
// root, and an empty result becomes ".". For example "a/./b/../c/" gives "a/c", "/" stays "/" and
// "" gives ".".
std::string normalized(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  if (s.size() > 1 && s.ends_with('/'))
    s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

std::optional<Result> run_path_command(std::string_view command, const nlohmann::json& a) {
  if (command == "basename") {
    auto path = args::string(a, "path", command);
    if (!path)
      return std::unexpected(path.error());
    auto ext = args::optional_string(a, "ext", command);
    if (!ext)
      return std::unexpected(ext.error());
    // For example "/tmp/x.tar.gz" with ext ".gz" gives "x.tar". An ext equal to the whole name is
    // not stripped, so "x" with ext "x" stays "x". The root and ".." are refused.
    std::string name = fs::path(normalized(*path)).filename().string();
    if (name.empty() || name == "." || name == ".." || name == "/")
      return Result(std::unexpected("Could not get file name"));
    if (*ext && name.ends_with(**ext) && name.size() > (*ext)->size())
      name.resize(name.size() - (*ext)->size());
    return Result(name);
  }
  if (command == "dirname") {
    auto path = args::string(a, "path", command);
    if (!path)
      return std::unexpected(path.error());
    fs::path p(normalized(*path));
    // For example "a" and "/" are refused, "/a/b/" gives "/a" and "/a" gives "/".
    if (!p.has_parent_path() || p == p.root_path())
      return Result(std::unexpected("Could not get parent directory"));
    return Result(normalized(p.parent_path()));
  }
  if (command == "extname") {
    auto path = args::string(a, "path", command);
    if (!path)
      return std::unexpected(path.error());
    // The path is not normalised here, and the extension includes its dot. Lengths under two
    // refuse "file." and names with no extension, while "a.tar.gz" gives "gz".
    std::string ext = fs::path(*path).extension().string();
    if (ext.size() < 2)
      return Result(std::unexpected("Could not get extension"));
    return Result(ext.substr(1));
  }
  if (command == "is_absolute") {
    auto path = args::string(a, "path", command);
    if (!path)
      return std::unexpected(path.error());
    return Result(fs::path(*path).is_absolute());
  }
  if (command == "join" || command == "resolve") {
    auto paths = args::strings(a, "paths", command);
    if (!paths)
      return std::unexpected(paths.error());
    // join starts from an empty path and resolve from the working directory. An absolute part
    // replaces what came before, so join of ["a","/b","c"] gives "/b/c". An empty list gives "."
    // for join and the working directory for resolve.
    fs::path out = command == "resolve" ? fs::current_path() : fs::path();
    for (const auto& p : *paths)
      out /= p;  // an absolute part starts over, as in a shell
    return Result(normalized(out));
  }
  if (command == "normalize") {
    auto path = args::string(a, "path", command);
    if (!path)
      return std::unexpected(path.error());
    return Result(normalized(*path));
  }
  if (command == "resolve_directory") {
    auto n = args::number(a, "directory", command);
    if (!n)
      return std::unexpected(n.error());
    auto sub = args::optional_string(a, "path", command);
    if (!sub)
      return std::unexpected(sub.error());
    auto dir = base_directory(static_cast<int>(*n));
    if (!dir)
      return Result(std::unexpected("unknown path"));
    // An absolute sub-path replaces the base directory, and ".." parts are folded lexically, so
    // Home with "docs/../x" gives <home>/x.
    return Result(normalized(*sub ? *dir / **sub : *dir));
  }
  return std::nullopt;
}

namespace {

class PathGroup : public Plugin {
 public:
  std::string_view name() const override { return "path"; }
  bool handle(PluginCall& call) override {
    // A nullopt result means the command is not a path command and is left for another plugin.
    auto result = run_path_command(call.command, call.args);
    if (!result)
      return false;
    if (*result)
      call.responder.resolve(std::move(**result));
    else
      call.responder.reject(result->error());
    return true;
  }
};

}  // namespace

PluginPtr make_path_group() {
  return std::make_unique<PathGroup>();
}

}  // namespace launcher_shell
