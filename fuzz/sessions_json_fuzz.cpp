// libFuzzer entry for the session-record reader: it must take any bytes
// without crashing, and what it reads must read back the same from both
// written forms.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "proto/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorl::proto::control;
  auto read = sessions_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  for (const auto& text : {sessions_to_json_compact(*read), sessions_to_json_pretty(*read)}) {
    auto again = sessions_from_json(text);
    if (!again || *again != *read) {
      std::fprintf(stderr, "written and read back differently: %s\n", text.c_str());
      std::abort();
    }
  }
  return 0;
}
