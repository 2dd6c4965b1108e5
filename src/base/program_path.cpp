/*
 * Resolves a program name to a path by walking a colon-separated search list the way execvp does.
 * find_program takes the list and the directory that relative entries count from;
 * find_program_on_path passes it this process's PATH and current_dir().
 */
#include "base/program_path.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quorl::base {
namespace {

bool is_executable_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

expected<std::string, int> find_program(std::string_view program, std::optional<std::string_view> search_path,
                                        std::string_view cwd) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  const std::string_view search = search_path.value_or(default_search_path);
  int failure = ENOENT;
  std::size_t start = 0;
  for (;;) {
    const auto end = search.find(':', start);
    std::string dir(search.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (dir.empty()) dir = ".";
    // Example: with search "/bin::tools", program "ls" and cwd "/home/u", the candidates are
    // /bin/ls, then /home/u/./ls, then /home/u/tools/ls.
    if (dir.front() != '/') dir = std::string(cwd) + "/" + dir;
    const std::string candidate = dir + "/" + std::string(program);
    if (!program.empty() && is_executable_regular_file(candidate)) return candidate;
    // A later executable match still wins, so EACCES only sets the error when nothing runs. An
    // empty name never matches and gives ENOENT.
    if (!program.empty() && ::access(candidate.c_str(), F_OK) == 0) failure = EACCES;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return unexpected(failure);
}

expected<std::string, int> find_program_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  return find_program(program, path != nullptr ? std::optional<std::string_view>(path) : std::nullopt, current_dir());
}

std::string current_dir() {
  // Starts at PATH_MAX and doubles the buffer on each ERANGE until the name fits; any other getcwd
  // error gives ".".
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE) return ".";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace quorl::base
