// Finding a program by name the way execvp does, done before a fork or spawn so
// the child only has to exec a path, and so a caller can ask whether a program
// is there at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace quorl::base {

// What execvp searches when PATH is unset.
inline constexpr std::string_view default_search_path = "/bin:/usr/bin";

// A name with a slash is returned as it is. Otherwise each entry of
// `search_path` (PATH's value; nullopt when unset, then default_search_path)
// is tried in order, relative entries (the empty one is ".") counting from
// `cwd`; the first executable regular file wins. Fails with the errno execvp
// would give: EACCES when some candidate exists but cannot be run, else ENOENT.
expected<std::string, int> find_program(std::string_view program, std::optional<std::string_view> search_path,
                                        std::string_view cwd);

// The calling process's PATH, searched from its working directory.
expected<std::string, int> find_program_on_path(std::string_view program);

// The working directory, or "." when it cannot be named.
std::string current_dir();

}  // namespace quorl::base
