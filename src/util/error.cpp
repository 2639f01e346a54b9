#include "util/error.h"

#include <cstring>

namespace util {

std::string Error::long_text() const {
  std::string out;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i) out += ": ";
    out += chain[i];
  }
  return out;
}

std::string os_error_text(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

Error os_error(int err) { return Error(os_error_text(err)); }

}  // namespace util
