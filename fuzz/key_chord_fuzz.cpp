// The key-chord parser of `mac:key` ("cmd+shift+t").
#include "fuzz.h"
#include "tools/cua/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tools::cua::keys::chord(fuzz_text(data, size));
  return 0;
}
