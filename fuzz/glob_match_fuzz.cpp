// The glob matcher: the first line is the pattern, the rest the path matched against it.
#include "fuzz.h"
#include "tools/core/glob_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz_text(data, size);
  size_t nl = text.find('\n');
  std::string_view pattern = text.substr(0, nl);
  std::string_view path = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  auto compiled = tools::glob_match::compile(pattern);
  if (compiled) (void)tools::glob_match::matches(*compiled, path);
  return 0;
}
