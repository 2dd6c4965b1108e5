/*
 * Works out what a session runs when its spec names no program, and how to start it as a login
 * shell. `default_session_argv` reads SHELL and the passwd record of the real uid, logs a failed
 * lookup, and hands both to `session_argv_for`. That function picks the shell with `choose_shell`,
 * which tries SHELL first and falls back to the record's shell, checking each. With a record it
 * wraps the shell with `login_shell_argv`; without one the shell runs alone. Every refusal comes
 * back as a message string rather than being logged here.
 */
#include "daemon/login_shell.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace quorl::daemon::login_shell {
namespace {

// Enough for any sane record; a database that wants more is treated as failing.
constexpr std::size_t max_passwd_buffer = std::size_t{1} << 20;

// The Unicode White_Space property (a fixed set of 25 scalars).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Walks the text one scalar at a time; on the default path SHELL has already passed
// `is_valid_utf8`.
bool has_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto d = base::decode_utf8(text);
    if (is_white_space(d.code_point)) return true;
    text.remove_prefix(d.len);
  }
  return false;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// bash single quoting: ' becomes '\''.
std::string single_quoted(std::string_view text) {
  // Example: it's becomes 'it'\''s', which closes the quote, adds an escaped quote and reopens it.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

expected<std::string, std::string> choose_from_env(std::string_view shell) {
  const std::string s(shell);
  // Any slash makes the value a path, so it must be absolute and executable; "bin/zsh" is refused.
  if (shell.find('/') != std::string_view::npos) {
    if (!is_absolute(shell)) {
      return unexpected("SHELL is set to " + s +
                        ", which is not an absolute path; SHELL must be an absolute path");
    }
    if (!is_executable_file(shell)) {
      return unexpected("SHELL is set to " + s + ", which is not an executable file");
    }
    return s;
  }
  // A bare command name is left to the PATH search of whatever finally runs it.
  if (has_white_space(shell)) {
    return unexpected("SHELL is set to " + s +
                      ", which contains whitespace; SHELL must be a single command name or an "
                      "absolute path");
  }
  return s;
}

expected<std::string, std::string> choose_from_passwd(std::string_view shell) {
  // The record's shell may be in any encoding, so the message shows a lossy UTF-8 rendering. The
  // UTF-8 check comes last, so a non-UTF-8 path that does not exist is reported as not executable.
  const std::string shown = base::utf8_lossy(shell);
  if (!is_absolute(shell)) {
    return unexpected("the passwd entry's login shell " + shown + " is not an absolute path");
  }
  if (!is_executable_file(shell)) {
    return unexpected("the passwd entry's login shell " + shown + " is not an executable file");
  }
  if (!base::is_valid_utf8(shell)) {
    return unexpected("the passwd entry's shell " + shown + " is not valid UTF-8");
  }
  return std::string(shell);
}

// SHELL as choose_shell takes it: unset, empty and non-UTF-8 all count as absent.
std::optional<std::string> shell_from_environment() {
  const char* value = std::getenv("SHELL");
  if (value == nullptr || *value == '\0' || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

expected<std::optional<PasswdEntry>, int> lookup_passwd(uid_t uid) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no size, and then the search starts from 1024 bytes.
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
  std::string buf;
  for (;;) {
    buf.resize(size);
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // Doubles the buffer on ERANGE. Starting from 1024, it reaches 1,048,576 after ten doublings;
    // the next ERANGE is then returned as the error.
    if (rc == ERANGE && size < max_passwd_buffer) {
      size *= 2;
      continue;
    }
    if (rc != 0) return unexpected(rc);
    // A zero result with no record found means the uid has no entry; this is not a failure.
    if (found == nullptr) return std::nullopt;
    // The strings are copied out of `buf` before it goes out of scope, and null fields become
    // empty.
    return PasswdEntry{.user_name = pw.pw_name ? pw.pw_name : "",
                       .shell = pw.pw_shell ? pw.pw_shell : ""};
  }
}

bool is_executable_file(std::string_view path) {
  // An embedded NUL would cut the C string and make the check look at a different path.
  if (path.find('\0') != std::string_view::npos) return false;
  const std::string p(path);
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

expected<std::string, std::string> choose_shell(std::optional<std::string_view> shell_env,
                                                std::optional<std::string_view> passwd_shell) {
  // A non-empty SHELL decides the outcome: if it is invalid, the error is returned with no
  // fallback to the passwd shell.
  if (shell_env && !shell_env->empty()) return choose_from_env(*shell_env);
  if (!passwd_shell) {
    return unexpected(std::string(
        "cannot determine the user's shell: SHELL is unset and the passwd entry is unavailable"));
  }
  return choose_from_passwd(*passwd_shell);
}

std::vector<std::string> login_shell_argv(Platform platform, std::string_view user_name,
                                          std::string_view shell) {
  std::vector<std::string> argv;
  // On macOS, login(1) runs the bash command below as that user.
  if (platform == Platform::MacOs) {
    argv = {"/usr/bin/login", "-q", "-flp", std::string(user_name)};
  }
  for (const char* arg : {"/bin/bash", "--noprofile", "--norc", "-c"}) argv.emplace_back(arg);
  // For example, /bin/zsh gives "exec -l '/bin/zsh'".
  argv.push_back("exec -l " + single_quoted(shell));
  return argv;
}

expected<std::vector<std::string>, std::string> session_argv_for(
    Platform platform, std::optional<std::string_view> shell_env,
    const std::optional<PasswdEntry>& entry) {
  // With no record there is no user name for login(1), so the result is the shell alone, such as
  // {"zsh"}.
  if (!entry) {
    auto shell = choose_shell(shell_env, std::nullopt);
    if (!shell) return unexpected(std::move(shell.error()));
    return std::vector<std::string>{std::move(*shell)};
  }
  auto shell = choose_shell(shell_env, entry->shell);
  if (!shell) return unexpected(std::move(shell.error()));
  return login_shell_argv(platform, entry->user_name, *shell);
}

expected<std::vector<std::string>, std::string> default_session_argv() {
  const auto shell_env = shell_from_environment();
  const uid_t uid = ::getuid();
  const auto looked_up = lookup_passwd(uid);
  std::optional<PasswdEntry> entry;
  if (looked_up && *looked_up) {
    entry = **looked_up;
  } else {
    // A successful lookup that found nothing reads differently in the log from a lookup that
    // failed with an errno.
    const std::string why = looked_up ? "no passwd entry for this uid"
                                      : base::errno_name_and_description(looked_up.error());
    base::log_line("quorl-sessiond: cannot look up the passwd entry for uid " +
                   std::to_string(uid) + ": " + why + "; starting the shell without login(1)");
  }
  return session_argv_for(host_platform, shell_env, entry);
}

}  // namespace quorl::daemon::login_shell
