// Name lookups of the agent's WebSocket dial that never answer: the first
// `count` lookups wait at their worker until released (or this object ends),
// as a resolver that hangs would. Later lookups go on at once.
#pragma once

#include <cstddef>
#include <memory>

namespace testsupport {

class StalledLookups {
 public:
  explicit StalledLookups(size_t count);
  ~StalledLookups();  // releases the held lookups and removes the hook
  StalledLookups(const StalledLookups&) = delete;
  StalledLookups& operator=(const StalledLookups&) = delete;

  // Lookups waiting now.
  size_t held() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
