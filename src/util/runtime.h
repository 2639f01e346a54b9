// The process's one asynchronous runtime: worker threads running an Asio
// io_context for tasks and timers, plus a growable pool for blocking work.
// Light on purpose: Asio stays out of this header (see runtime_async.h).
#pragma once

#include <exception>
#include <functional>

namespace boost::asio {
class io_context;
}

// The namespace stays `runtime`, not `util::runtime`: it is the one runtime every subsystem names.
namespace runtime {

// Starts the worker threads on first use. Throws std::system_error when a
// thread cannot be created; `main` turns that into "Failed building the Runtime".
void start();
// The context every spawned task and timer runs on.
boost::asio::io_context& io();

// Runs `job` on a blocking-pool thread. The pool grows when every thread is
// busy, so one stuck call never starves the others; idle threads retire.
// When no new thread can be started (a limit on processes or threads), the
// job waits up to 5 s for a busy thread of the pool to come free (they may be
// held by calls that never return), then `refused` runs instead, with the
// reason, on a runtime worker; when the pool has no thread at all, `refused`
// runs at once, for this job and any other left waiting, here on the
// submitting thread. Never throws for a thread that failed to start.
void submit_blocking(std::move_only_function<void()> job,
                     std::move_only_function<void(std::exception_ptr)> refused = {});

// Ends the process now with `code`, after flushing both standard streams,
// without static teardown or atexit handlers (OpenSSL's clean-up among them):
// detached work may still be running on the runtime's threads, and joining it
// could wait for ever (a hung name lookup). Every process that started the
// runtime ends here, never by returning from main or by exit().
[[noreturn]] void exit_process(int code);

}  // namespace runtime
