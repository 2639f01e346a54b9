#include "state_watcher.h"

namespace state_watcher {

boost::asio::awaitable<void> run_loop() { co_return; }

}  // namespace state_watcher
