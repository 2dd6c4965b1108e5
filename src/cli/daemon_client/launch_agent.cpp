/*
 * Installs and drives the per-user launchd job: it copies the running executable into a private
 * bin directory, writes the job's property list and runs launchctl to load, unload and start the
 * job. Each installed file is written under a temporary sibling name, synced, given its final mode
 * and renamed over the target. take_install_lock serializes installers through an exclusive flock
 * in the bin directory. install_files_into compares before writing, leaving an unchanged copy or
 * property list alone, and reports whether the property list changed so the caller can reload the
 * job; every launchctl call goes through run_launchctl.
 */
#include "cli/daemon_client/launch_agent.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>

#include "base/fs.hpp"
#include "base/program_path.hpp"
#include "base/spawn.hpp"
#include "base/utf8.hpp"
#include "proto/debug_text.hpp"

namespace quorl::quorl_session::launch_agent {
namespace {

using base::IoError;

constexpr std::string_view launchctl_program = "launchctl";
constexpr std::string_view log_file_name = "daemon.log";
// The job's own arguments after the executable and the directories.
constexpr std::string_view daemon_arguments[] = {"daemon", "--foreground", "--adopt-existing"};
// Directories made here, and the copy's and the lock's directory in any case,
// are the user's alone.
constexpr mode_t private_dir_mode = 0700;
// Passed to open for the lock file, which gets these bits less the process umask.
constexpr mode_t new_file_mode = 0666;   // less the umask
// What the job runs is the user's to change alone, whatever the umask.
constexpr mode_t plist_mode = 0644;
constexpr mode_t executable_mode = 0755;
// The copy is private until its final mode is set.
constexpr mode_t copy_in_progress_mode = 0700;
// Size of the single buffer copy_contents reads into and writes from, 64 KiB.
constexpr std::size_t copy_chunk_bytes = 1 << 16;
// launchctl answers in well under a second; its error text is quoted in one line.
constexpr base::CaptureLimits launchctl_limits{.keep_bytes = 64 * 1024,
                                               .time_limit = std::chrono::milliseconds(10'000)};

constexpr std::string_view plist_doctype =
    R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)";

// Reads errno, so it has to be called right after the failing call, before anything else can
// change errno.
unexpected<IoError> last_error() { return unexpected(IoError::last_os_error()); }

// Paths in the property list are decoded as UTF-8 with invalid bytes replaced, then escaped for
// XML.
std::string path_text(const std::filesystem::path& p) { return xml_escape(base::utf8_lossy(p.native())); }

// "<dir>/<prefix>.<pid>.tmp" beside the file it will replace.
std::filesystem::path temporary_name(const std::filesystem::path& dir, std::string_view prefix) {
  // The process id keeps two processes from sharing a temporary; a leftover of this same process
  // id is truncated by copy_contents or removed by write_replacing.
  return dir / (std::string(prefix) + "." + std::to_string(::getpid()) + ".tmp");
}

// Writes everything to `fd`, then syncs it, so the rename never publishes a
// file whose contents are still on their way to the disk.
expected<void, IoError> write_and_sync(int fd, std::string_view bytes) {
  auto written = base::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!written) return written;
  if (::fsync(fd) != 0) return last_error();
  return {};
}

expected<void, IoError> close_checked(base::UniqueFd fd) {
  // The descriptor is released first, so UniqueFd does not close it a second time; an EINTR from
  // close is not reported as a failure.
  if (::close(fd.release()) != 0 && errno != EINTR) return last_error();
  return {};
}

expected<void, IoError> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The temporary lies in the target's own directory, so the rename replaces the target in one
  // step.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

// Copies the bytes of `source` into a fresh `target`, synced.
expected<void, IoError> copy_contents(const std::filesystem::path& source, const std::filesystem::path& target) {
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return last_error();
  // O_TRUNC empties a leftover temporary of the same name; mode 0700 less the umask until
  // replace_copy sets the final mode.
  base::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, copy_in_progress_mode));
  if (!out) return last_error();
  std::vector<std::uint8_t> buf(copy_chunk_bytes);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    // An interrupted read is retried; zero bytes means the end of the source.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    auto written = base::write_all(out.get(), std::span(buf.data(), static_cast<std::size_t>(n)));
    if (!written) return written;
  }
  // Synced before close and rename, so the published copy is complete.
  if (::fsync(out.get()) != 0) return last_error();
  return close_checked(std::move(out));
}

// The copy under its temporary name gets its final mode and the source's
// times before one rename puts it in place.
expected<void, IoError> replace_copy(const std::filesystem::path& source, const timespec& source_mtime,
                                     const std::filesystem::path& bin_dir) {
  // The temporary is a hidden name in bin_dir, ".quorl-session.<pid>.tmp".
  const auto temporary = temporary_name(bin_dir, "." + std::string(executable_file_name));
  if (auto copied = copy_contents(source, temporary); !copied) return copied;
  // chmod rather than the open mode, so the copy ends as 0755 whatever the umask.
  if (::chmod(temporary.c_str(), executable_mode) != 0) return last_error();
  // Both access and modification time become the source's modification time, so on the next
  // install same_size_and_mtime finds them equal and the copy is skipped.
  const timespec times[2] = {source_mtime, source_mtime};
  if (::utimensat(AT_FDCWD, temporary.c_str(), times, 0) != 0) return last_error();
  return rename_over(temporary, bin_dir / executable_file_name);
}

bool same_size_and_mtime(const struct stat& a, const struct stat& b) {
  // Nanoseconds are compared too; the utimensat in replace_copy keeps them, so a fresh copy
  // matches its source exactly.
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether `path` holds exactly `text`; any failure to read counts as no.
bool file_holds(const std::filesystem::path& path, std::string_view text) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A missing property list counts as different, so it gets written.
  if (!fd) return false;
  auto bytes = base::read_to_end(fd.get());
  return bytes && std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) == text;
}

expected<void, IoError> write_replacing(const std::filesystem::path& target, std::string_view text) {
  // Beside the target, e.g. "com.quorl.sessiond.plist.<pid>.tmp" in the agents directory.
  const auto temporary = temporary_name(target.parent_path(), target.filename().native());
  // A fresh file of our own: anything already at the name (a link planted to
  // have us write through it, a crashed run's leftover) goes first.
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  base::UniqueFd out(::open(temporary.c_str(), flags, plist_mode));
  // After EEXIST the name is unlinked and opened once more; if the unlink or the second open
  // fails, errno of that call is returned.
  if (!out && errno == EEXIST && ::unlink(temporary.c_str()) == 0) {
    out = base::UniqueFd(::open(temporary.c_str(), flags, plist_mode));
  }
  if (!out) return last_error();
  // fchmod sets 0644 regardless of the umask applied by open.
  if (::fchmod(out.get(), plist_mode) != 0) return last_error();
  if (auto written = write_and_sync(out.get(), text); !written) return written;
  if (auto closed = close_checked(std::move(out)); !closed) return closed;
  return rename_over(temporary, target);
}

// Renders launchctl arguments for error messages as "[" plus the items, each quoted by
// append_quoted and separated by ", ", plus "]".
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    proto::control::append_quoted(out, items[i]);
  }
  out += "]";
  return out;
}

}  // namespace

expected<std::filesystem::path, IoError> user_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return unexpected(IoError::custom(base::IoErrorKind::Other, std::string(home_unset_message)));
  return std::filesystem::path(home);
}

std::string gui_domain_target(std::uint32_t uid) { return "gui/" + std::to_string(uid); }

std::string service_name(std::uint32_t uid) { return gui_domain_target(uid) + "/" + std::string(label); }

// One pass, byte by byte, so the "&" of an entity already written is never escaped again; every
// other byte, UTF-8 included, is copied as it is.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string property_list_text(const std::filesystem::path& executable, const std::filesystem::path& runtime_dir,
                               const std::filesystem::path& state_dir) {
  const std::string log_path = path_text(state_dir / log_file_name);
  // The job's argument order: the executable, --runtime-dir and its value, --state-dir and its
  // value, then daemon_arguments.
  std::vector<std::string> arguments = {path_text(executable), "--runtime-dir", path_text(runtime_dir),
                                        "--state-dir", path_text(state_dir)};
  arguments.insert(arguments.end(), std::begin(daemon_arguments), std::end(daemon_arguments));

  std::string out;
  const auto line = [&out](int indent, std::string_view text) {
    out.append(static_cast<std::size_t>(indent), ' ');
    out += text;
    out += '\n';
  };
  const auto string_line = [&line](int indent, std::string_view value) {
    // Values are not escaped here: arguments and the log path already went through path_text, and
    // label is a constant.
    line(indent, "<string>" + std::string(value) + "</string>");
  };
  line(0, R"(<?xml version="1.0" encoding="UTF-8"?>)");
  line(0, plist_doctype);
  line(0, R"(<plist version="1.0">)");
  line(0, "<dict>");
  line(4, "<key>Label</key>");
  string_line(4, label);
  line(4, "<key>ProgramArguments</key>");
  line(4, "<array>");
  for (const std::string& argument : arguments) string_line(8, argument);
  line(4, "</array>");
  line(4, "<key>RunAtLoad</key>");
  // With RunAtLoad and KeepAlive both false, launchd starts the job only when it is asked to,
  // through kickstart.
  line(4, "<false/>");
  line(4, "<key>KeepAlive</key>");
  line(4, "<false/>");
  line(4, "<key>SoftResourceLimits</key>");
  line(4, "<dict>");
  line(8, "<key>NumberOfFiles</key>");
  line(8, "<integer>4096</integer>");
  line(4, "</dict>");
  line(4, "<key>StandardOutPath</key>");
  string_line(4, log_path);
  line(4, "<key>StandardErrorPath</key>");
  // Both streams go to the same <state_dir>/daemon.log.
  string_line(4, log_path);
  line(0, "</dict>");
  line(0, "</plist>");
  return out;
}

expected<void, IoError> run_launchctl(const std::vector<std::string>& args) {
  auto program = base::find_program_on_path(launchctl_program);
  // Without launchctl on PATH nothing is run; the search's errno becomes the IoError.
  if (!program) return unexpected(IoError::from_errno(program.error()));
  // argv[0] is the bare name, while the program run is the path found on PATH.
  std::vector<std::string> argv{std::string(launchctl_program)};
  argv.insert(argv.end(), args.begin(), args.end());
  // A launchctl that hangs would otherwise hold the install lock, and with it
  // every later attach, for ever.
  auto run = base::run_captured(*program, argv, launchctl_limits);
  // A timeout keeps its kind but its message gains the arguments, so the caller can tell which
  // launchctl call hung.
  if (!run && run.error().kind() == base::IoErrorKind::TimedOut) {
    return unexpected(
        IoError::custom(base::IoErrorKind::TimedOut, "launchctl " + debug_list(args) + " " + run.error().message()));
  }
  if (!run) return unexpected(std::move(run.error()));
  if (run->status.success()) return {};
  // The exit status and launchctl's standard error, made UTF-8 and trimmed, make up the failure
  // message.
  const std::string message = base::utf8_lossy(run->stderr_bytes);
  return unexpected(IoError::custom(base::IoErrorKind::Other, "launchctl " + debug_list(args) + " exited with " +
                                                                  run->status.to_string() + ": " +
                                                                  std::string(base::trim_white_space(message))));
}

bool launchctl_on_path() { return base::find_program_on_path(launchctl_program).has_value(); }

expected<InstallLock, IoError> take_install_lock(const std::filesystem::path& bin_dir) {
  // chmod after creating, so a bin directory that existed with a wider mode becomes 0700 too.
  if (auto made = base::create_dir_all(bin_dir, private_dir_mode); !made) return unexpected(std::move(made.error()));
  if (::chmod(bin_dir.c_str(), private_dir_mode) != 0) return last_error();
  const auto lock_path = bin_dir / install_lock_file_name;
  // No O_TRUNC and nothing is written: only the flock on this file matters.
  base::UniqueFd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, new_file_mode));
  if (!fd) return last_error();
  // A blocking lock interrupted by a signal is taken again; any other failure is returned.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return last_error();
  }
  return InstallLock(std::move(fd));
}

expected<bool, IoError> install_files_into(const std::filesystem::path& agents_dir,
                                           const std::filesystem::path& bin_dir,
                                           const std::filesystem::path& executable,
                                           const std::filesystem::path& runtime_dir,
                                           const std::filesystem::path& state_dir) {
  if (auto made = base::create_dir_all(agents_dir, private_dir_mode); !made) return unexpected(std::move(made.error()));
  struct stat source {};
  // Without a stat of the running executable nothing is installed.
  if (::stat(executable.c_str(), &source) != 0) return last_error();
  const auto copy = bin_dir / executable_file_name;
  struct stat current {};
  // A copy that is missing or cannot be read counts as outdated.
  if (::stat(copy.c_str(), &current) != 0 || !same_size_and_mtime(current, source)) {
    if (auto replaced = replace_copy(executable, source.st_mtim, bin_dir); !replaced) {
      return unexpected(std::move(replaced.error()));
    }
  }
  // A new copy alone changes nothing for launchd: the job runs it at its next start.
  const std::string text = property_list_text(copy, runtime_dir, state_dir);
  const auto plist = agents_dir / plist_file_name;
  // An identical property list is not rewritten, and false tells the caller that no reload is
  // needed.
  if (file_holds(plist, text)) return false;
  if (auto written = write_replacing(plist, text); !written) return unexpected(std::move(written.error()));
  return true;
}

expected<void, IoError> bootstrap(std::uint32_t uid, const std::filesystem::path& plist) {
  return run_launchctl({"bootstrap", gui_domain_target(uid), plist.native()});
}

expected<void, IoError> bootout(std::uint32_t uid) { return run_launchctl({"bootout", service_name(uid)}); }

expected<void, IoError> SystemLaunchctl::kickstart(std::uint32_t uid) const {
  return run_launchctl({"kickstart", "-p", service_name(uid)});
}

}  // namespace quorl::quorl_session::launch_agent
