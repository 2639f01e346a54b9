// Background children that outlive the tool call that started them: shell
// commands of "bash_persistent" and children other subsystems register (the
// Codex resume). Each has two pumps copying its output into byte buffers that
// keep only the newest bytes.
//
// Lock order: registry(), then a Proc, then its stdout buffer, then its stderr
// buffer. Registry ids, not operating-system process ids, are what the tools
// call "pid".
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/core/types.h"
#include "util/async_mutex.h"
#include "util/child.h"

namespace tools::handlers {

// The newest bytes of one output stream, at most `cap` of them (a ring).
class OutputBuffer {
 public:
  explicit OutputBuffer(size_t cap);
  // Appends, then drops bytes from the front until at most `cap` remain.
  void append(std::string_view bytes);
  std::string copy() const;
  size_t cap() const { return cap_; }
  // Set by the pump when its stream has ended (or it had none).
  void mark_ended() { ended_ = true; }
  bool ended() const { return ended_; }

 private:
  mutable std::mutex mu_;  // held only for an append or a copy
  size_t cap_;
  std::vector<char> ring_;
  size_t head_ = 0, size_ = 0;
  std::atomic<bool> ended_{false};
};

struct Proc {
  util::AsyncMutex lock;  // guards the fields below (the buffers have their own)
  std::string id;
  std::string cmd;  // the command line, or the registering caller's label
  util::child::Child child;
  std::chrono::steady_clock::time_point started;
  std::optional<int32_t> exit_code;  // the exit status, or -1 for a signal; none until seen
  std::shared_ptr<OutputBuffer> out;
  std::shared_ptr<OutputBuffer> err;
};

struct Registry {
  util::AsyncMutex lock;
  std::unordered_map<std::string, std::shared_ptr<Proc>> procs;
};
// Built on first use and never destroyed: pumps and reapers may outlive main.
Registry& registry();

// Output caps.
inline constexpr size_t kPersistentCap = 65536;
inline constexpr size_t kMinCap = 65536;
inline constexpr size_t kMaxCap = 16777216;

// "p" + lower-case hex nanoseconds since the Unix epoch; strictly increasing
// within the process (last id + 1 when the clock has not moved on).
std::string next_pid();

std::expected<std::shared_ptr<Proc>, ToolError> lookup_locked(const Registry& r, const std::string& id);
boost::asio::awaitable<std::expected<std::shared_ptr<Proc>, ToolError>> lookup(std::string id);

// Registers a started child (its `out`/`err` pipes, where open, are pumped)
// under `label`, with `max_bytes` clamped to [65,536, 16,777,216] per stream.
// Returns the new id; never fails.
boost::asio::awaitable<std::string> register_child(util::child::Child child, std::string label, size_t max_bytes);

// False for an unknown id or one whose exit has been seen; otherwise polls the
// child without waiting (recording an exit it finds).
boost::asio::awaitable<bool> is_pid_running(std::string id);

// The last `n` lines of `bytes` (decoded lossily), joined by line feeds; n = 0: all of it.
std::string tail_lines(std::string_view bytes, size_t n);

// Tool handlers.
boost::asio::awaitable<ToolResult> bash_persistent(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> bash_tail(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> bash_kill(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> bash_list(json args, const ToolContext& ctx);

}  // namespace tools::handlers
