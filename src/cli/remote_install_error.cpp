/*
 * Turns the errors of remote-install into one-line messages by visiting each variant with one
 * overload per alternative. DetectError's text is embedded by the Detect case of
 * RemoteInstallError, so each RemoteInstallError message begins "remote-install: ".
 */
#include "cli/remote_install_error.hpp"

#include "proto/debug_text.hpp"

namespace quorl::quorl_session::commands {

std::string DetectError::to_string() const {
  struct Visitor {
    std::string operator()(const Unparseable& e) const {
      // The remote's output goes through quote_text before entering the message, as the host does
      // in the InvalidHost case below.
      return "could not parse `uname -sm` output: " + proto::control::quote_text(e.output);
    }
    std::string operator()(const Unsupported& e) const {
      return "unsupported remote platform: " + e.os + " " + e.arch + " (no quorl-session payload is built for it)";
    }
  };
  return std::visit(Visitor{}, v_);
}

std::string RemoteInstallError::to_string() const {
  // "<host>" is literal in the two uname texts: the host is the user's own
  // input and already on their screen.
  struct Visitor {
    std::string operator()(const InvalidHost& e) const {
      return "remote-install: refusing the host " + proto::control::quote_text(e.host) +
             ": a host beginning with '-' would be read as an ssh option";
    }
    std::string operator()(const UnameSpawn& e) const {
      return "remote-install: could not run `ssh -- <host> uname -sm`: " + e.error.to_string();
    }
    std::string operator()(const UnameFailed& e) const {
      // The remote standard error is appended unquoted, as UnameFailed carries it.
      return "remote-install: `ssh -- <host> uname -sm` exited non-zero: " + e.stderr_text;
    }
    std::string operator()(const Detect& e) const { return "remote-install: " + e.error.to_string(); }
    std::string operator()(const MissingPayload& e) const {
      // option already holds its dashes, so the text reads e.g. "needs `--payload-x86-64`".
      return "remote-install: the detected remote architecture needs `" + e.option + "`, which was not given";
    }
    std::string operator()(const Mkdir& e) const {
      return "remote-install: failed to create a remote directory: " + e.detail;
    }
    std::string operator()(const Transfer& e) const {
      return "remote-install: failed to transfer the quorl-session binary: " + e.detail;
    }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace quorl::quorl_session::commands
