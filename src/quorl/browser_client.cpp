#include "quorl/browser_client.hpp"

#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <pwd.h>
#include <unistd.h>

#include "base/io_error.hpp"
#include "base/spawn.hpp"
#include "base/unique_fd.hpp"
#include "quorl/json_number.hpp"
#include "quorl/text_preview.hpp"

namespace quorl::quorl_cli {
namespace {

constexpr std::string_view state_file_below_home = ".config/quorl/browser.json";
constexpr const char* curl_path = "/usr/bin/curl";
constexpr std::size_t preview_clusters = 500;

expected<std::string, PlatformError> home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  const int rc = ::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found);
  if (rc == 0 && found && found->pw_dir && *found->pw_dir) return std::string(found->pw_dir);
  return unexpected(PlatformError{
      "Cannot find the home directory: HOME is not set and the user database has no entry"});
}

enum class ReadOutcome { Read, Missing };

// The whole file, or Missing when nothing is there (a dangling link counts as nothing).
expected<ReadOutcome, PlatformError> read_whole_file(const std::string& path, std::string& out) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadOutcome::Missing;
    return unexpected(PlatformError{"Cannot read " + path + ": " + base::IoError::last_os_error().to_string()});
  }
  auto bytes = base::read_to_end(fd.get());
  if (!bytes) return unexpected(PlatformError{"Cannot read " + path + ": " + bytes.error().to_string()});
  out.assign(bytes->begin(), bytes->end());
  return ReadOutcome::Read;
}

// Follows the state file's events and keeps only what decides the port: the kind of
// the top-level value and the last "port" member of a top-level object. Numbers come
// with their text, so the whole-number check is exact.
class PortFinder {
 public:
  enum class Top { Unset, Object, Array, Scalar };

  bool null() { return scalar(std::nullopt); }
  bool boolean(bool) { return scalar(std::nullopt); }
  bool number_integer(std::int64_t v) { return scalar(v); }
  bool number_unsigned(std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return scalar(std::nullopt);
    return scalar(static_cast<std::int64_t>(v));
  }
  bool number_float(double, const std::string& text) {
    return scalar(whole_int64_from_json_number(text));
  }
  bool string(std::string&) { return scalar(std::nullopt); }
  bool binary(nlohmann::json::binary_t&) { return scalar(std::nullopt); }
  bool start_object(std::size_t) { return open(Top::Object); }
  bool start_array(std::size_t) { return open(Top::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    at_port_key_ = depth_ == 1 && k == "port";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = reader_message(e.what());
    return false;
  }

  [[nodiscard]] Top top() const { return top_; }
  [[nodiscard]] bool has_port() const { return has_port_; }
  [[nodiscard]] std::optional<std::int64_t> port() const { return port_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // "[json.exception.parse_error.101] parse error at …" without the bracketed tag.
  static std::string reader_message(std::string_view what) {
    if (what.starts_with("[") && what.find("] ") != std::string_view::npos) {
      what.remove_prefix(what.find("] ") + 2);
    }
    return std::string(what);
  }

  bool scalar(std::optional<std::int64_t> whole) {
    if (top_ == Top::Unset) top_ = Top::Scalar;
    take_port(whole);
    return true;
  }
  bool open(Top kind) {
    if (top_ == Top::Unset) top_ = kind;
    take_port(std::nullopt);  // an object or array as "port" is no number
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  void take_port(std::optional<std::int64_t> whole) {
    if (!at_port_key_) return;
    at_port_key_ = false;
    if (top_ != Top::Object) return;
    has_port_ = true;
    port_ = whole;
  }

  Top top_ = Top::Unset;
  int depth_ = 0;
  bool at_port_key_ = false;
  bool has_port_ = false;
  std::optional<std::int64_t> port_;
  std::string error_;
};

// curl's exit status, or the signal's number for a curl ended by a signal.
int exit_code(const base::ExitStatus& status) {
  if (WIFEXITED(status.wait_status)) return WEXITSTATUS(status.wait_status);
  if (WIFSIGNALED(status.wait_status)) return WTERMSIG(status.wait_status);
  return 1;
}

}  // namespace

expected<BrowserClient, Failure> BrowserClient::from_state_file() {
  auto home = home_directory();
  if (!home) return unexpected(Failure(home.error()));
  std::string path = *home;
  if (!path.ends_with('/')) path += '/';
  path += state_file_below_home;
  return from_state_file_at(path);
}

expected<BrowserClient, Failure> BrowserClient::from_state_file_at(const std::string& path) {
  std::string text;
  auto read = read_whole_file(path, text);
  if (!read) return unexpected(Failure(read.error()));
  if (*read == ReadOutcome::Missing) return unexpected(Failure(CLIError::not_running()));

  PortFinder finder;
  if (!nlohmann::json::sax_parse(text, &finder)) {
    return unexpected(Failure(PlatformError{"Cannot parse " + path + ": " + finder.error()}));
  }
  // Only an object or an array counts as a JSON document here; a bare value is a
  // reader error like any other malformed file.
  if (finder.top() == PortFinder::Top::Scalar) {
    return unexpected(Failure(PlatformError{
        "Cannot parse " + path + ": the top-level value is neither an object nor an array"}));
  }
  if (finder.top() != PortFinder::Top::Object || !finder.has_port() || !finder.port()) {
    return unexpected(Failure(CLIError::invalid_state_file()));
  }
  return BrowserClient(*finder.port());
}

std::string request_body(std::string_view command, const Args& args) {
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  for (const auto& member : args) {
    std::visit([&](const auto& v) { members[member.first] = v; }, member.second);
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["command"] = command;
  body["args"] = std::move(members);
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

expected<std::string, Failure> decide_answer(int curl_status, std::string_view output) {
  if (curl_status != 0) {
    return unexpected(Failure(CLIError::connection_failed("curl exit code " + std::to_string(curl_status))));
  }
  const nlohmann::json answer = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded() || !answer.is_object()) {
    const std::optional<std::string> start = grapheme_prefix(output, preview_clusters);
    return unexpected(Failure(
        CLIError::connection_failed("Invalid response: " + (start ? *start : std::string("(binary)")))));
  }
  const auto ok = answer.find("ok");
  const auto result = answer.find("result");
  if (ok != answer.end() && ok->is_boolean() && ok->get<bool>() && result != answer.end() &&
      result->is_string()) {
    return result->get<std::string>();
  }
  if (const auto error = answer.find("error"); error != answer.end() && error->is_string()) {
    return unexpected(Failure(CLIError::tool_error(error->get<std::string>())));
  }
  return unexpected(Failure(CLIError::invalid_response()));
}

namespace {

// An anonymous file holding `body`, read from its start; only this user's
// processes can open it.
expected<base::UniqueFd, base::IoError> body_file(const std::string& body) {
  base::UniqueFd fd(::memfd_create("quorl-request", MFD_CLOEXEC));
  if (!fd) return unexpected(base::IoError::last_os_error());
  if (auto written = base::write_all(fd.get(), body); !written) return unexpected(std::move(written.error()));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return unexpected(base::IoError::last_os_error());
  return fd;
}

// Where a connection to 127.0.0.1 can land, as the kernel prints the
// addresses: in the IPv4 table the loopback address or any address; failing
// those, in the IPv6 table a dual-stack socket on any address (plain or
// IPv4-mapped) or on the mapped loopback address. An IPv6-only socket on any
// address cannot be told from a dual-stack one there, but it never takes the
// connection while an IPv4 listener exists, which is why IPv4 decides first.
constexpr std::array<std::string_view, 2> ipv4_reaching{"0100007F", "00000000"};
constexpr std::array<std::string_view, 3> ipv6_reaching{
    "00000000000000000000000000000000", "0000000000000000FFFF000000000000", "0000000000000000FFFF00000100007F"};
struct ListenerTable {
  const char* path;
  std::span<const std::string_view> reaching;
};
constexpr std::array<ListenerTable, 2> listener_tables{{
    {"/proc/net/tcp", ipv4_reaching},
    {"/proc/net/tcp6", ipv6_reaching},
}};
constexpr std::string_view listen_state = "0A";

// The owners of the listeners of one table on `port` that a connection to
// 127.0.0.1 can reach; nullopt when the table cannot be read.
std::optional<std::vector<uid_t>> loopback_listeners(const ListenerTable& table, const char* port_hex) {
  std::string text;
  if (auto read = read_whole_file(table.path, text); !read || *read != ReadOutcome::Read) return std::nullopt;
  std::vector<uid_t> owners;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    const auto colon = local.find(':');
    if (state != listen_state || colon == std::string::npos || local.substr(colon + 1) != port_hex) continue;
    const std::string_view address(local.data(), colon);
    if (std::find(table.reaching.begin(), table.reaching.end(), address) != table.reaching.end()) {
      owners.push_back(static_cast<uid_t>(uid));
    }
  }
  return owners;
}

// Who takes a connection to 127.0.0.1 on `port`, as far as the kernel's
// tables tell.
struct LoopbackListener {
  enum class Kind { Own, Foreign, Nobody, Unknown } kind;
  uid_t uid = 0;  // the other user, for Foreign
};

// The application's server runs as this user; the port of one that has quit
// is free for anyone to take and would get the request, typed passwords
// included. So the request goes only to a port this user listens on: a port
// nobody held when looked at is not tried, since another user could take it
// in the moment before curl connects. Unreadable tables check nothing.
LoopbackListener loopback_listener(std::int64_t port) {
  if (port <= 0 || port > 65535) return {.kind = LoopbackListener::Kind::Unknown};
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", static_cast<unsigned>(port));
  const uid_t own = ::geteuid();
  bool read_any = false;
  for (const auto& table : listener_tables) {
    const auto owners = loopback_listeners(table, port_hex);
    if (!owners) continue;
    read_any = true;
    for (const uid_t uid : *owners) {
      if (uid != own) return {.kind = LoopbackListener::Kind::Foreign, .uid = uid};
    }
    if (!owners->empty()) return {.kind = LoopbackListener::Kind::Own};
  }
  return {.kind = read_any ? LoopbackListener::Kind::Nobody : LoopbackListener::Kind::Unknown};
}

// What curl ends with when nothing listens on the port.
constexpr int curl_could_not_connect = 7;

}  // namespace

expected<std::string, Failure> BrowserClient::call(std::string_view command, const Args& args) const {
  const std::vector<std::string> argv{
      curl_path,
      // First, or curl reads the user's ~/.curlrc, whose lines (an output file,
      // headers in the output, a trace of the body) break the answer or write
      // the request, typed passwords included, to a file.
      "-q",
      "-s",
      "--connect-timeout",
      "5",
      "--max-time",
      "30",
      "-X",
      "POST",
      "-H",
      "Content-Type: application/json",
      "--data-binary",
      "@-",
      "http://127.0.0.1:" + std::to_string(port_) + "/browser",
  };
  const LoopbackListener listener = loopback_listener(port_);
  if (listener.kind == LoopbackListener::Kind::Foreign) {
    return unexpected(Failure(CLIError::connection_failed("127.0.0.1:" + std::to_string(port_) + " is served by uid " +
                                                          std::to_string(listener.uid) + ", not by you (uid " +
                                                          std::to_string(::geteuid()) + ")")));
  }
  if (listener.kind == LoopbackListener::Kind::Nobody) return decide_answer(curl_could_not_connect, {});
  // The body goes through curl's standard input, not its arguments: those are
  // readable by every user of the machine (`fill --value` carries passwords),
  // and one argument cannot exceed 128 KiB.
  auto body = body_file(request_body(command, args));
  if (!body) {
    return unexpected(Failure(PlatformError{std::string("Cannot start ") + curl_path + ": " +
                                            body.error().to_string()}));
  }
  // The request carries page scripts and typed values: a proxy taken from the
  // environment must never see what is meant for the loopback interface.
  static constexpr std::array<base::EnvOverride, 2> no_proxy{{{"no_proxy", "127.0.0.1"},
                                                               {"NO_PROXY", "127.0.0.1"}}};
  auto child = base::run_captured_with_env(curl_path, argv, body->get(), no_proxy);
  if (!child) {
    return unexpected(Failure(PlatformError{std::string("Cannot start ") + curl_path + ": " +
                                            child.error().to_string()}));
  }
  return decide_answer(exit_code(child->status), child->stdout_bytes);
}

}  // namespace quorl::quorl_cli
