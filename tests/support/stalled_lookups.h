// Name lookups of the agent's WebSocket dial that never answer: the first
// `count` lookups wait at their worker until released (or this object ends),
// as a resolver that hangs would. Later lookups go on at once. Also one dial
// on a context of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace util::ws_dial {
struct Target;
struct Outcome;
}  // namespace util::ws_dial

namespace testsupport {

class StalledLookups {
 public:
  explicit StalledLookups(size_t count);
  ~StalledLookups();  // releases the held lookups and removes the hook
  StalledLookups(const StalledLookups&) = delete;
  StalledLookups& operator=(const StalledLookups&) = delete;

  // Lookups waiting now.
  size_t held() const;
  // Every host a lookup started for, held or not, in order.
  std::vector<std::string> looked_up() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One dial of `target` with a plain WebSocket on a context of its own.
util::ws_dial::Outcome dial_once(const util::ws_dial::Target& target, std::chrono::milliseconds limit);

}  // namespace testsupport
