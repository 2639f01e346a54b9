#include "updater.h"

namespace updater {

boost::asio::awaitable<void> run_loop() { co_return; }

}  // namespace updater
