// Holds the look at a queue that a watch seam hands over (the session's
// `watch_queue`, an upload's `watch_chunk_queue`) and reads it from the test's
// thread: zeros until the queue exists.
#pragma once

#include <functional>
#include <mutex>

#include "ws_client/outbound/outbound.h"
#include "ws_client/session.h"

namespace testsupport {

struct QueueWatch {
  std::mutex mu;
  std::function<ws_client::QueueCounts()> counts;

  // The callback to give the seam; it must not outlive this watch.
  std::function<void(std::function<ws_client::QueueCounts()>)> watcher() {
    return [this](std::function<ws_client::QueueCounts()> f) {
      std::lock_guard lock(mu);
      counts = std::move(f);
    };
  }
  void install(ws_client::SessionOptions& o) { o.seams.watch_queue = watcher(); }
  // Whether the seam has handed over its queue yet.
  bool seen() {
    std::lock_guard lock(mu);
    return bool(counts);
  }
  ws_client::QueueCounts operator()() {
    std::lock_guard lock(mu);
    return counts ? counts() : ws_client::QueueCounts{};
  }
};

}  // namespace testsupport
