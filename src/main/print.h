// Report lines of the command line. The commands' exit codes promise that
// their output was printed, so a line that could not be written (standard
// output closed, a full disk) is a failure the caller must see.
#pragma once

#include <cstdio>
#include <string_view>

namespace app {

// Writes `text` and a line feed to `f` and flushes it; false when any of it failed.
inline bool print_line(FILE* f, std::string_view text) {
  std::clearerr(f);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fputc('\n', f) != EOF;
  return std::fflush(f) == 0 && ok && !std::ferror(f);
}

}  // namespace app
