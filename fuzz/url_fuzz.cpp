// The URL parser. Besides not crashing, a parsed address must parse again to itself.
#include "fuzz.h"
#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = util::parse_url(fuzz_text(data, size));
  if (!parsed || !parsed->full) return 0;
  std::string href = parsed->href();
  auto again = util::parse_url(href);
  FUZZ_CHECK(again && again->href() == href);
  return 0;
}
