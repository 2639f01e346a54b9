// AppleScript runs through osascript: one script, a time limit, its output,
// and the missing Automation permission its error output may report.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tools::cua::applescript {

inline constexpr std::chrono::milliseconds kDefaultLimit{30000};

struct Limits {
  // The most output kept per stream. A script's output comes back whole; one
  // that prints more than this fails with OutputTooLong instead of coming
  // back cut.
  size_t output_cap = size_t{256} << 20;
};
Limits& limits();

struct AppleScriptResult {
  std::string stdout_text;  // lossy UTF-8
  std::string stderr_text;  // lossy UTF-8
  int32_t exit_code = 0;    // -1 when a signal ended osascript
  uint64_t duration_ms = 0;
  std::optional<std::string> missing_tcc;  // "automation" or "automation:<app>"
};

struct AppleScriptError {
  struct Spawn {
    std::string os_error;
  };
  struct Timeout {
    uint64_t limit_ms;
  };
  struct OutputTooLong {
    size_t cap;  // bytes per stream
  };
  struct ReadFailed {
    std::string os_error;
  };
  std::variant<Spawn, Timeout, OutputTooLong, ReadFailed> v;

  std::string text() const;
};

using RunResult = std::expected<AppleScriptResult, AppleScriptError>;

// Runs `osascript -e <script>` and waits at most `limit` (30 s when none).
// A run over its limit is reported, not killed: osascript ends on its own
// and is reaped then.
boost::asio::awaitable<RunResult> run(std::string script, std::optional<std::chrono::milliseconds> limit);

// The Automation permission an error output reports as missing (-1743).
std::optional<std::string> detect_missing_tcc(std::string_view err);

}  // namespace tools::cua::applescript
