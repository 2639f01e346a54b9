// The main body: logging, the command line, then a daemon flag or the subcommand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "util/error.h"

// The folder is main/, the namespace `app`: `main` cannot name a namespace beside main().
namespace app {

// Runs on the main thread inside the runtime's blocking wait; returns the exit code.
boost::asio::awaitable<int> main_body(int argc, char** argv);

// 0 on success; on error prints "vornik-agent: " and the long text, returns 1.
int result_to_exit(const util::Result<void>& outcome);

// Stands in for the commands whose work this build does not carry yet.
int unavailable(std::string_view command);

}  // namespace app
