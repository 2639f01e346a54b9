// The Codex rollout reader: the input is a whole rollout file, read from its end as
// `codex_read_history` does, and every item it yields is written back out as JSON.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz.h"
#include "tools/codex/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("rollout", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
  auto tail = tools::codex::read_rollout_tail(fd, "rollout.jsonl", 1000, 1 << 20);
  if (tail)
    for (const auto& item : tail->items) (void)tools::codex::to_json(item).dump();
  return 0;
}
