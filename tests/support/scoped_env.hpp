// Test helper: one environment variable, put back as it was when the guard ends.
// Tests run their cases on one thread, so changing the environment is safe here.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace quorl::test {

class ScopedEnv {
 public:
  // Remembers the variable; the test may then change it freely.
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
  }
  // Remembers it, then sets it to `value`, or unsets it when `value` is null.
  ScopedEnv(const char* name, const char* value) : ScopedEnv(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace quorl::test
