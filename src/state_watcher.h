// Watches the state file and restarts the agent (exit 0) when it changes:
// launchd starts it again, and the new process reads the new credentials.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace state_watcher {

struct Timings {
  std::chrono::milliseconds period{5000};
};

struct FileTime {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};

// One look at the file: both fields absent when its metadata cannot be read.
struct Snapshot {
  std::optional<FileTime> mtime;
  std::optional<uint64_t> size;
  bool operator==(const Snapshot&) const = default;
};

Snapshot take_snapshot(const std::filesystem::path& path);
// "Snapshot { mtime: Some(SystemTime { tv_sec: 1, tv_nsec: 2 }), size: Some(64) }"
std::string debug_text(const Snapshot& s);

boost::asio::awaitable<void> run_loop();
boost::asio::awaitable<void> run_loop(Timings timings);

}  // namespace state_watcher
