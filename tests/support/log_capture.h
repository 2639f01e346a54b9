// The agent's log lines kept in memory while a test runs: the one sink tests
// install to see what the agent said, and in what order.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

class LogCapture {
 public:
  void add(std::string_view line);
  std::vector<std::string> lines() const;
  // Every line, one after another, for a failure message.
  std::string text() const;
  std::vector<std::string> matching(std::string_view piece) const;
  size_t count(std::string_view piece) const { return matching(piece).size(); }
  bool has(std::string_view piece) const { return count(piece) > 0; }
  // Forgets the lines and the probe.
  void clear();
  // When set, read as each line is written, to see what a line came before.
  void set_probe(std::function<size_t()> probe);
  // What the probe read as each line holding `piece` was written.
  std::vector<size_t> probed_at(std::string_view piece) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::function<size_t()> probe_;
  std::vector<std::pair<std::string, size_t>> probed_;
};

// Sends the agent's log (no colour, `filter` as VORNIK_LOG reads it) to a new
// capture, which the sink keeps alive until the next capture replaces it.
std::shared_ptr<LogCapture> capture_logs(std::string_view filter = "vornik_agent=debug");

}  // namespace testsupport
