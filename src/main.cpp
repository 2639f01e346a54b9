// Process entry: builds the runtime, drives the main body on the main thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <exception>

#include "runtime.h"
#include "util/log.h"

namespace {

boost::asio::awaitable<int> main_body(int argc, char** argv) {
  logging::init_logging();
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("vornik-agent %s\n", VORNIK_VERSION);
    co_return 0;
  }
  std::fputs("usage: vornik-agent <command>\n", stderr);
  co_return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe is an error to report, never a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    runtime::start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  int code = 1;
  try {
    boost::asio::io_context main_ctx;
    boost::asio::co_spawn(main_ctx, main_body(argc, argv), [&](std::exception_ptr ep, int c) {
      if (ep) std::rethrow_exception(ep);
      code = c;
    });
    main_ctx.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: %s\n", e.what());
    runtime::exit_process(101);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}
