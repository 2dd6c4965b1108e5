/*
 * Resolves the runtime and state directories from an option or from $HOME/.quorl, derives the
 * control socket path from the runtime directory, and compares paths component by component
 * without touching the file system. home_quorl_dir is the only reader of HOME here:
 * default_home_subdir turns its absence into a NotFound error, default_session_root into no value.
 * same_path_components walks both paths with Components in step.
 */
#include "cli/daemon_client/dirs.hpp"

#include <cstdlib>
#include <string>

namespace quorl::quorl_session::commands {
namespace {

// std::filesystem::path equality treats "a/." and "a" as different and "//a" as
// special; this walks the bytes the way users think of paths instead.
class Components {
 public:
  // A leading slash makes next report "/" once, and clears at_start_ so that a "." right after the
  // root is skipped like any later one: "/./a" gives "/", "a".
  explicit Components(std::string_view path) : rest_(path) {
    if (rest_.starts_with('/')) {
      root_ = true;
      at_start_ = false;
    }
  }

  // The next component ("/" for the root), or nothing at the end.
  std::optional<std::string_view> next() {
    if (root_) {
      root_ = false;
      return std::string_view("/");
    }
    while (!rest_.empty()) {
      while (rest_.starts_with('/')) rest_.remove_prefix(1);
      if (rest_.empty()) break;
      const std::size_t end = rest_.find('/');
      const std::string_view part = rest_.substr(0, end);
      // With no slash left, the last component takes the rest of the text.
      rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
      const bool first = at_start_;
      at_start_ = false;
      // Only the first component of a relative path may be ".": "./a" gives ".", "a", while
      // "a/./b" and "a/." give the same as "a/b" and "a".
      if (part == "." && !first) continue;
      return part;
    }
    return std::nullopt;
  }

 private:
  std::string_view rest_;
  bool root_ = false;
  // True until the first component of a relative path has been read.
  bool at_start_ = true;
};

std::optional<std::filesystem::path> home_quorl_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is not treated as unset: it still gives a path.
  if (home == nullptr) return std::nullopt;
  return std::filesystem::path(home) / ".quorl";
}

expected<std::filesystem::path, CommandError> option_or_default(
    const std::optional<std::filesystem::path>& option, std::string_view default_name) {
  // A given option wins and HOME is never read.
  if (option) return *option;
  return default_home_subdir(default_name);
}

}  // namespace

expected<std::filesystem::path, CommandError> default_home_subdir(std::string_view name) {
  auto dir = home_quorl_dir();
  if (!dir) {
    return unexpected(CommandError::io(
        base::IoError::custom(base::IoErrorKind::NotFound, std::string(home_unset_message))));
  }
  return *dir / name;
}

expected<std::filesystem::path, CommandError> resolve_runtime_dir(
    const std::optional<std::filesystem::path>& runtime_dir) {
  return option_or_default(runtime_dir, "run");
}

expected<std::filesystem::path, CommandError> resolve_state_dir(
    const std::optional<std::filesystem::path>& state_dir) {
  return option_or_default(state_dir, "state");
}

expected<std::filesystem::path, CommandError> socket_path(
    const std::optional<std::filesystem::path>& runtime_dir) {
  return resolve_runtime_dir(runtime_dir).map(
      [](const std::filesystem::path& dir) { return dir / "sessiond.sock"; });
}

std::optional<SessionRoot> default_session_root() {
  auto dir = home_quorl_dir();
  if (!dir) return std::nullopt;
  // Both paths come from one reading of HOME, so they cannot disagree.
  return SessionRoot{.runtime_dir = *dir / "run", .state_dir = *dir / "state"};
}

bool uses_default_session_root(const std::optional<std::filesystem::path>& runtime_dir,
                               const std::optional<std::filesystem::path>& state_dir,
                               const SessionRoot& defaults) {
  // An unset option stands for its default and so matches it.
  const auto& runtime = runtime_dir ? *runtime_dir : defaults.runtime_dir;
  if (!same_path_components(runtime, defaults.runtime_dir)) return false;
  const auto& state = state_dir ? *state_dir : defaults.state_dir;
  return same_path_components(state, defaults.state_dir);
}

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  Components left(a.native());
  Components right(b.native());
  for (;;) {
    const auto l = left.next();
    const auto r = right.next();
    // A path that ends earlier yields nothing where the other still has a part, so it differs;
    // "/a//b/" against "/a/b" gives "/", "a", "b" on both sides, then both end and they are equal.
    if (l != r) return false;
    if (!l) return true;
  }
}

}  // namespace quorl::quorl_session::commands
