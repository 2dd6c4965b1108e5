// CommandError: what every client command fails with. Main prints it as the one
// line "quorl-session: " + to_string() and exits with status 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.hpp"
#include "base/io_error.hpp"
#include "cli/remote_install_error.hpp"
#include "daemon/error.hpp"
#include "proto/error.hpp"

namespace quorl::quorl_session::commands {

class CommandError {
 public:
  struct Io {
    base::IoError error;
  };
  struct Proto {
    proto::error::ProtoError error;
  };
  // A start-up or serving failure of the daemon run by the `daemon` subcommand.
  struct Daemon {
    daemon::error::DaemonError error;
  };
  // An `Err` reply of the daemon (or a refused handshake, code "hello-err").
  struct DaemonReply {
    std::string code;
    std::string message;
  };
  struct RemoteInstall {
    RemoteInstallError error;
  };

  CommandError(Io v) : v_(std::move(v)) {}             // NOLINT: implicit on purpose
  CommandError(Proto v) : v_(std::move(v)) {}          // NOLINT
  CommandError(Daemon v) : v_(std::move(v)) {}         // NOLINT
  CommandError(DaemonReply v) : v_(std::move(v)) {}    // NOLINT
  CommandError(RemoteInstall v) : v_(std::move(v)) {}  // NOLINT

  static CommandError io(base::IoError e) { return Io{std::move(e)}; }
  static CommandError proto(proto::error::ProtoError e) { return Proto{std::move(e)}; }
  static CommandError daemon(daemon::error::DaemonError e) { return Daemon{std::move(e)}; }
  static CommandError daemon_reply(std::string code, std::string message) {
    return DaemonReply{std::move(code), std::move(message)};
  }
  static CommandError remote_install(RemoteInstallError e) { return RemoteInstall{std::move(e)}; }

  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }

  // The I/O error's text, the protocol error's text ("proto: ..."), the daemon
  // error's text ("daemon: ..."), "daemon error [{code}]: {message}", or the
  // remote-install error's text ("remote-install: ...").
  [[nodiscard]] std::string to_string() const;

 private:
  std::variant<Io, Proto, Daemon, DaemonReply, RemoteInstall> v_;
};

// The end of a command as main reports it: the exit status on success; on a
// failure the line "quorl-session: {error}" on standard error and status 1.
int report_outcome(const expected<std::uint8_t, CommandError>& outcome) noexcept;

}  // namespace quorl::quorl_session::commands
