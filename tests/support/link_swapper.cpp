#include "support/link_swapper.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "support/support.h"

namespace testsupport {
namespace fs = std::filesystem;

LinkSwapper::LinkSwapper() : dir_(fs::canonical(tmp_.path) / "ws"), outside_(fs::canonical(tmp_.path) / "secret.txt") {
  write_file(outside_, "OUTSIDE-SECRET");
  write_file(flipped(), inside_);
  write_file(swapped(), inside_);
  fs::create_symlink(outside_, dir_ / "swap.link");
  flipper_ = std::thread([this] {
    const fs::path file = dir_ / ".flip.file", link = dir_ / ".flip.link";
    while (!stop_) {
      ::unlink(link.c_str());
      if (::symlink(outside_.c_str(), link.c_str()) == 0 && ::rename(link.c_str(), flipped().c_str()) == 0) ++flips_;
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      bool written = ::write(fd, inside_.data(), inside_.size()) == static_cast<ssize_t>(inside_.size());
      ::close(fd);
      if (written && ::rename(file.c_str(), flipped().c_str()) == 0) ++flips_;
    }
  });
  exchanger_ = std::thread([this] {
    const fs::path a = swapped(), b = dir_ / "swap.link";
    while (!stop_)
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++exchanges_;
  });
}

LinkSwapper::~LinkSwapper() {
  stop_ = true;
  flipper_.join();
  exchanger_.join();
}

NameTrader::NameTrader(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)) {
  trader_ = std::thread([this] {
    while (!stop_)
      if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++trades_;
  });
}

NameTrader::~NameTrader() {
  stop_ = true;
  trader_.join();
}

}  // namespace testsupport
