// Process entry: builds the runtime, drives the main body on the main thread.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>

#include "main/body.h"
#include "util/runtime.h"

namespace {

// A standard descriptor the caller closed stays taken, by /dev/null opened
// for reading: no file or socket opened later can become "standard output"
// and receive report lines, and writes still fail as on a closed descriptor.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_descriptors();
  // A closed pipe is an error to report, never a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    runtime::start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    runtime::exit_process(101);  // threads started before the failure run on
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
