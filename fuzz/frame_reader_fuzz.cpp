// The inbound frame reader: any text a backend sends over the WebSocket.
#include "frame.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)frame::read_inbound(fuzz_text(data, size));
  return 0;
}
