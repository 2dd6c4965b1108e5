// Which program a session runs when its spec brings none: the user's shell,
// started as a login shell. Stateless: the environment and the password
// database are read afresh at every call, from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace quorl::daemon::login_shell {

// How a login shell is started differs by platform: macOS's login(1) takes
// "-q -flp user prog args"; Debian's does not (it prints its usage and fails),
// so on Linux bash alone makes the shell a login shell.
enum class Platform { MacOs, Linux };

#if defined(__APPLE__)
inline constexpr Platform host_platform = Platform::MacOs;
#else
inline constexpr Platform host_platform = Platform::Linux;
#endif

// What is used of a password-database record.
struct PasswdEntry {
  std::string user_name;
  std::string shell;  // raw bytes, any encoding
};

// The record for `uid`: nullopt when the database has none, or the lookup's
// errno when the lookup itself failed. Reentrant (getpwuid_r, own buffer).
expected<std::optional<PasswdEntry>, int> lookup_passwd(uid_t uid);

// Metadata (links followed) names a regular file and access(X_OK) succeeds.
bool is_executable_file(std::string_view path);

// `shell_env`: SHELL, absent when unset, empty or not UTF-8. `passwd_shell`: the
// record's shell, absent without a record. Returns the shell or the message.
expected<std::string, std::string> choose_shell(std::optional<std::string_view> shell_env,
                                                std::optional<std::string_view> passwd_shell);

// The vector that starts an already chosen shell as a login shell: bash
// replaces itself with the shell, quoted for bash, with a dash before its
// argv[0] ("exec -l").
std::vector<std::string> login_shell_argv(Platform platform, std::string_view user_name,
                                          std::string_view shell);

// The vector for given facts: the login shell's with a record, the shell
// alone without one. Logs nothing.
expected<std::vector<std::string>, std::string> session_argv_for(
    Platform platform, std::optional<std::string_view> shell_env,
    const std::optional<PasswdEntry>& entry);

// Reads SHELL and the record of the real uid and builds the host's vector. A
// missing record or failed lookup logs one line and runs the shell alone.
expected<std::vector<std::string>, std::string> default_session_argv();

}  // namespace quorl::daemon::login_shell
