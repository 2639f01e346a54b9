#include "util/attributes.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {
namespace {

// A write to a program drops the capabilities it would run with, as it
// clears its set-user-ID bit.
constexpr std::string_view kCapabilities = "security.capability";

using Attributes = std::vector<std::pair<std::string, std::string>>;  // name, value; sorted by name

// The names of the attributes of `fd`, each ended by a NUL, or none on failure.
std::optional<std::string> attribute_names(int fd) {
  std::string names;
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? std::optional<std::string>(std::string()) : std::nullopt;
    if (size == 0) return std::string();
    names.resize(static_cast<size_t>(size));
    const ssize_t n = ::flistxattr(fd, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<size_t>(n));
      return names;
    }
    if (errno != ERANGE) return std::nullopt;  // ERANGE: one came meanwhile
  }
}

// The value of the attribute `name`, none when it is gone meanwhile; false on
// failure.
bool attribute_value(int fd, const char* name, std::optional<std::string>& value) {
  value.reset();
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return errno == ENODATA;
    std::string v(static_cast<size_t>(size), '\0');
    const ssize_t n = ::fgetxattr(fd, name, v.data(), v.size());
    if (n >= 0) {
      v.resize(static_cast<size_t>(n));
      value = std::move(v);
      return true;
    }
    if (errno == ENODATA) return true;
    if (errno != ERANGE) return false;  // ERANGE: it grew meanwhile
  }
}

std::optional<Attributes> attributes_of(int fd) {
  auto names = attribute_names(fd);
  if (!names) return std::nullopt;
  Attributes out;
  for (size_t at = 0; at < names->size();) {
    const size_t end = names->find('\0', at);
    if (end == std::string::npos) break;
    std::string name = names->substr(at, end - at);
    at = end + 1;
    std::optional<std::string> value;
    if (!attribute_value(fd, name.c_str(), value)) return std::nullopt;
    if (value) out.emplace_back(std::move(name), std::move(*value));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool carry_inode_flags(int from, int to) {
  int want = 0;
  int have = 0;
  const bool from_has = ::ioctl(from, FS_IOC_GETFLAGS, &want) == 0;
  const bool to_has = ::ioctl(to, FS_IOC_GETFLAGS, &have) == 0;
  if (!from_has || !to_has) return !from_has && !to_has;
  if (want == have) return true;
  if (::ioctl(to, FS_IOC_SETFLAGS, &want) != 0) return false;
  return ::ioctl(to, FS_IOC_GETFLAGS, &have) == 0 && have == want;
}

bool carry_extended_attributes(int from, int to) {
  auto want = attributes_of(from);
  if (!want) return false;
  std::erase_if(*want, [](const auto& a) { return a.first == kCapabilities; });
  auto have = attributes_of(to);
  if (!have) return false;
  for (const auto& [name, value] : *have) {
    const bool wanted = std::binary_search(want->begin(), want->end(), std::pair(name, std::string()),
                                           [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!wanted && ::fremovexattr(to, name.c_str()) != 0) return false;
  }
  for (const auto& [name, value] : *want)
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  auto now = attributes_of(to);
  return now && *now == *want;
}

}  // namespace util
