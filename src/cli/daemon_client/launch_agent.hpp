// The per-user launchd job that runs the daemon for the default directories: a
// private copy of the executable under ~/.quorl/bin, the job's property list
// under ~/Library/LaunchAgents, and the `launchctl` calls that load, reload and
// start it. Knows nothing of sockets or of when each step is due: `attach`
// decides that and holds the install lock around the steps. Nothing here prints.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

namespace quorl::quorl_session::launch_agent {

inline constexpr std::string_view label = "com.quorl.sessiond";
inline constexpr std::string_view plist_file_name = "com.quorl.sessiond.plist";
// Inside the bin directory.
inline constexpr std::string_view executable_file_name = "quorl-session";
inline constexpr std::string_view install_lock_file_name = ".install.lock";

inline constexpr std::string_view home_unset_message = "HOME must be set to install the quorl-session LaunchAgent";

// HOME as it is (any bytes, not made absolute); home_unset_message (kind other)
// when it is unset.
expected<std::filesystem::path, base::IoError> user_home();

// "gui/<uid>": the user's GUI domain.
std::string gui_domain_target(std::uint32_t uid);
// "gui/<uid>/com.quorl.sessiond": the job inside it.
std::string service_name(std::uint32_t uid);

// "&", "<" and ">" as entities, in that order; quotation marks stay as they are.
std::string xml_escape(std::string_view text);

// The job's property list: it runs `executable` (the installed copy) as a
// foreground daemon that adopts a running one, never at load and never again
// on its own, with 4096 files and both output streams in <state_dir>/daemon.log.
// Paths are rendered as UTF-8 (invalid bytes replaced) and escaped.
std::string property_list_text(const std::filesystem::path& executable, const std::filesystem::path& runtime_dir,
                               const std::filesystem::path& state_dir);

// Runs "launchctl" (searched on PATH) with `args`, standard input from
// /dev/null and its output captured. Fails when it cannot be started (an error
// of the not-found kind when there is none), or with "launchctl [args...]
// exited with <status>: <its standard error, trimmed>" when it fails.
expected<void, base::IoError> run_launchctl(const std::vector<std::string>& args);

// Whether an executable "launchctl" is on PATH. Where there is none (a host
// without launchd) the job could never be loaded or started.
bool launchctl_on_path();

// The exclusive flock on <bin_dir>/.install.lock, held until destruction. The
// operations that need it take it as proof that the caller holds it.
class InstallLock {
 public:
  explicit InstallLock(base::UniqueFd fd) noexcept : fd_(std::move(fd)) {}

 private:
  base::UniqueFd fd_;  // close-on-exec: a child that kept it would keep the lock
};

// Creates `bin_dir` (missing parents 0777 less the umask), sets it to 0700 even
// when it existed, then waits for the lock.
expected<InstallLock, base::IoError> take_install_lock(const std::filesystem::path& bin_dir);

// Brings <bin_dir>/quorl-session and <agents_dir>/com.quorl.sessiond.plist up
// to date: the executable is copied when size or modification time differ
// (mode 0755, the same modification time), the property list is written when
// its text differs. True exactly when the property list was written. Each file
// is replaced by a rename from a temporary name carrying the process id; a
// failed step leaves the old file and possibly the temporary one.
expected<bool, base::IoError> install_files_into(const std::filesystem::path& agents_dir,
                                                 const std::filesystem::path& bin_dir,
                                                 const std::filesystem::path& executable,
                                                 const std::filesystem::path& runtime_dir,
                                                 const std::filesystem::path& state_dir);

// "bootstrap gui/<uid> <plist>"; launchd refuses it for a loaded job.
expected<void, base::IoError> bootstrap(std::uint32_t uid, const std::filesystem::path& plist);
// "bootout gui/<uid>/com.quorl.sessiond".
expected<void, base::IoError> bootout(std::uint32_t uid);

// Starts the job now.
template <typename L>
concept Launchctl = requires(const L& driver, std::uint32_t uid) {
  { driver.kickstart(uid) } -> std::same_as<expected<void, base::IoError>>;
};

// Runs "launchctl kickstart -p gui/<uid>/com.quorl.sessiond".
struct SystemLaunchctl {
  [[nodiscard]] expected<void, base::IoError> kickstart(std::uint32_t uid) const;
};

template <Launchctl L = SystemLaunchctl>
struct LaunchAgentInstaller {
  std::filesystem::path agents_dir;  // $HOME/Library/LaunchAgents
  std::filesystem::path bin_dir;     // $HOME/.quorl/bin
  std::uint32_t uid = 0;             // the real user id
  L launchctl;

  // The installer of the current user; fails with home_unset_message (kind
  // other) when HOME is unset. Touches no file.
  static expected<LaunchAgentInstaller, base::IoError> system()
    requires std::same_as<L, SystemLaunchctl>
  {
    auto home = user_home();
    if (!home) return unexpected(std::move(home.error()));
    return LaunchAgentInstaller{.agents_dir = *home / "Library" / "LaunchAgents",
                                .bin_dir = *home / ".quorl" / "bin",
                                .uid = static_cast<std::uint32_t>(::getuid()),
                                .launchctl = {}};
  }

  [[nodiscard]] std::filesystem::path plist_path() const { return agents_dir / plist_file_name; }

  // Blocks until no other installer of this user holds the lock.
  [[nodiscard]] expected<InstallLock, base::IoError> lock() const { return take_install_lock(bin_dir); }

  // True when the property list was written; see install_files_into.
  [[nodiscard]] expected<bool, base::IoError> install_files(const InstallLock& /*held*/,
                                                            const std::filesystem::path& executable,
                                                            const std::filesystem::path& runtime_dir,
                                                            const std::filesystem::path& state_dir) const {
    return install_files_into(agents_dir, bin_dir, executable, runtime_dir, state_dir);
  }

  // Asks launchd to load the job; a job that is loaded already makes the
  // bootstrap fail, so every failure is dropped.
  void ensure_loaded(const InstallLock& /*held*/) const { (void)bootstrap(uid, plist_path()); }

  // Unloads (a job that was not loaded is fine) and loads the job again, so a
  // rewritten property list takes effect. Does not start it.
  [[nodiscard]] expected<void, base::IoError> reload(const InstallLock& /*held*/) const {
    (void)bootout(uid);
    return bootstrap(uid, plist_path());
  }

  // Starts the job; when that fails, loads it and tries once more. The error
  // reported is the first attempt's.
  [[nodiscard]] expected<void, base::IoError> kickstart(const InstallLock& held) const {
    auto first = launchctl.kickstart(uid);
    if (first) return {};
    ensure_loaded(held);
    if (launchctl.kickstart(uid)) return {};
    return first;
  }
};

}  // namespace quorl::quorl_session::launch_agent
