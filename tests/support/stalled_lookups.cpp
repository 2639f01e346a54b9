#include "support/stalled_lookups.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "util/ws_dial.h"

namespace testsupport {

struct StalledLookups::State {
  std::mutex mu;
  std::condition_variable cv;
  size_t left = 0;
  size_t held = 0;
  std::vector<std::string> hosts;
  bool released = false;
};

StalledLookups::StalledLookups(size_t count) : state_(std::make_shared<State>()) {
  state_->left = count;
  // The hook keeps the state: an abandoned lookup may still be waiting when this object ends.
  util::ws_dial::set_lookup_hook([st = state_](const std::string& host) {
    std::unique_lock lock(st->mu);
    st->hosts.push_back(host);
    if (st->left == 0) return;
    --st->left;
    ++st->held;
    // Bounded, so that a test that fails early never leaves a worker behind for good.
    st->cv.wait_for(lock, std::chrono::minutes(2), [&] { return st->released; });
    --st->held;
  });
}

StalledLookups::~StalledLookups() {
  util::ws_dial::set_lookup_hook({});
  std::lock_guard lock(state_->mu);
  state_->released = true;
  state_->cv.notify_all();
}

size_t StalledLookups::held() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

std::vector<std::string> StalledLookups::looked_up() const {
  std::lock_guard lock(state_->mu);
  return state_->hosts;
}

util::ws_dial::Outcome dial_once(const util::ws_dial::Target& target, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  auto done = boost::asio::co_spawn(io, util::ws_dial::dial(ws, target, limit), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace testsupport
