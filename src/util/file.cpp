#include "util/file.h"

#include <fstream>
#include <sstream>

namespace util {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Through rdbuf: a read error ends the copy instead of throwing, as an
  // istreambuf_iterator would; what a failed read leaves is not the file.
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buf).str();
}

}  // namespace util
