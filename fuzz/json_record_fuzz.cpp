// The strict record reader (the sign-in's discovery and token answers).
#include "fuzz.h"
#include "util/json_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)util::json_record::parse(fuzz_text(data, size));
  return 0;
}
