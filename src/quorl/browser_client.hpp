// The only transport of `quorl`: the endpoint's port from the application's state
// file, and one JSON command per call POSTed through /usr/bin/curl.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "quorl/args.hpp"
#include "quorl/cli_error.hpp"

namespace quorl::quorl_cli {

class BrowserClient {
 public:
  // Reads the port from ~/.config/quorl/browser.json (home from HOME, else the
  // password database).
  static expected<BrowserClient, Failure> from_state_file();
  static expected<BrowserClient, Failure> from_state_file_at(const std::string& path);

  // Sends one command and returns the application's result text.
  [[nodiscard]] expected<std::string, Failure> call(std::string_view command, const Args& args) const;

  [[nodiscard]] std::int64_t port() const noexcept { return port_; }

 private:
  explicit BrowserClient(std::int64_t port) : port_(port) {}

  std::int64_t port_;  // not range-checked: curl reports a port it cannot use
};

// {"command":…,"args":{…}} as compact UTF-8; invalid UTF-8 in a text becomes U+FFFD.
std::string request_body(std::string_view command, const Args& args);

// The answer as the user gets it, from curl's exit status and its whole output.
expected<std::string, Failure> decide_answer(int curl_status, std::string_view output);

}  // namespace quorl::quorl_cli
