#include "screen_capture/bridge.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "screen_capture/screen_capture.h"

namespace screen_capture {

Timings& timings() {
  static Timings* t = new Timings;  // leaked: late tasks may still read it
  return *t;
}

int64_t round_half_away(double v) { return std::llround(v); }

void write_stderr_line(std::string_view line) {
  std::string s(line);
  s += '\n';
  // One write so lines of concurrent writers never interleave.
  ssize_t r;
  do {
    r = ::write(STDERR_FILENO, s.data(), s.size());
  } while (r < 0 && errno == EINTR);
}

uint8_t* copy_out(const std::vector<uint8_t>& bytes) {
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (p && !bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

char* copy_out(const std::string& text) {
  auto* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p) std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

}  // namespace screen_capture

extern "C" void mac_free(uint8_t* buf) { std::free(buf); }
extern "C" void mac_free_str(char* s) { std::free(s); }
