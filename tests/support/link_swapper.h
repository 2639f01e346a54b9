// Changes a workspace under running tools, for the jail's race tests: one
// thread flips a file between a regular file and a link to a file outside by
// renaming a prepared file or link over it; another swaps a regular file and
// such a link by exchanging their names (renameat2 RENAME_EXCHANGE). A
// NameTrader exchanges the names of any two paths, a folder and a link to a
// folder outside, say.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "support/support.h"

namespace testsupport {

class LinkSwapper {
 public:
  // A fresh workspace root() beside a file secret() that holds "OUTSIDE-SECRET";
  // the regular files hold "INSIDE". Both threads start at once.
  LinkSwapper();
  ~LinkSwapper();  // stops both threads
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;

  const std::filesystem::path& root() const { return dir_; }
  const std::filesystem::path& secret() const { return outside_; }
  std::filesystem::path flipped() const { return dir_ / "flip.txt"; }
  std::filesystem::path swapped() const { return dir_ / "swap.txt"; }
  // Changes made so far by each thread (each proves its thread ran).
  size_t flips() const { return flips_; }
  size_t exchanges() const { return exchanges_; }
  // Both threads changed their file at least once: the race ran.
  bool ran() const { return flips_ > 0 && exchanges_ > 0; }

 private:
  TempDir tmp_;
  std::filesystem::path dir_, outside_;
  std::string inside_ = "INSIDE";
  std::atomic<bool> stop_ = false;
  std::atomic<size_t> flips_ = 0, exchanges_ = 0;
  std::thread flipper_, exchanger_;
};

// Exchanges the names of `a` and `b` (renameat2 RENAME_EXCHANGE, both on one
// file system) over and over on a thread of its own until destroyed.
class NameTrader {
 public:
  NameTrader(std::filesystem::path a, std::filesystem::path b);
  ~NameTrader();  // stops the thread
  NameTrader(const NameTrader&) = delete;
  NameTrader& operator=(const NameTrader&) = delete;
  // Exchanges made so far (more than 0: the race ran).
  size_t trades() const { return trades_; }

 private:
  std::filesystem::path a_, b_;
  std::atomic<bool> stop_ = false;
  std::atomic<size_t> trades_ = 0;
  std::thread trader_;
};

}  // namespace testsupport
