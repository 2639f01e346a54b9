// Process entry: builds the runtime, drives the main body on the main thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <exception>

#include "main/body.h"
#include "util/runtime.h"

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
    boost::asio::co_spawn(main_ctx, app::main_body(argc, argv), [&](std::exception_ptr ep, int c) {
      if (ep) std::rethrow_exception(ep);
      code = c;
    });
    main_ctx.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vornik-agent: fatal error: %s\n", e.what());
    runtime::exit_process(101);
  } catch (...) {
    std::fputs("vornik-agent: fatal error: unknown exception\n", stderr);
    runtime::exit_process(101);
  }
  // Detached work may still run on the workers: end without static teardown.
  runtime::exit_process(code);
}
