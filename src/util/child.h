// The agent's one way to start child processes (posix_spawn + pidfd).
//
// - A child is never killed because its handle is dropped. Every child is
//   reaped in the background the moment it ends (its status kept for the
//   handle), so no zombie ever stays behind, waited for or not.
// - Signals go through the pidfd: a process that has been reaped (and whose id
//   may have been reused) is never signalled.
// - In the child every signal is back at its default disposition (the agent
//   ignores SIGPIPE; `yes | head -1` must end), the signal mask is empty and
//   only descriptors 0, 1 and 2 are open.
// - Output is raw bytes; callers decode it (lossily) where they want text.
//
// I/O objects run on the runtime's io_context; completions resume the awaiting
// coroutine on its own executor. A handle is used by one task at a time, and
// must not be moved while one of its operations is in flight.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace util::child {

enum class Stdio : uint8_t { Null, Pipe, Inherit };

struct Spec {
  std::string program;             // without a '/', looked up on the agent's PATH
  std::vector<std::string> args;   // the arguments after the program name
  std::optional<std::string> cwd;  // none: the agent's own working folder
  // "NAME=value" entries; none: the agent's environment is passed on.
  std::optional<std::vector<std::string>> env;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  bool new_process_group = false;  // the child leads a process group of its own
};

struct ExitStatus {
  bool signaled = false;  // a signal ended the process
  int value = 0;          // the exit status (0-255), or the signal number when signaled

  std::optional<int> exit_code() const { return signaled ? std::nullopt : std::optional<int>(value); }
  // The exit status, or -1 when a signal ended the process.
  int code_or_minus_one() const { return signaled ? -1 : value; }
};

struct Capped {
  std::string bytes;
  bool capped = false;  // stopped at the cap: the rest of the stream was not read
  bool error = false;   // stopped at a read error
};

// The agent's end of a child's output pipe. Closed on destruction.
class Reader {
 public:
  Reader();
  explicit Reader(int fd);  // takes ownership
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  bool is_open() const;
  // Up to buf.size() bytes; 0 at the end of the stream.
  boost::asio::awaitable<Result<size_t>> read_some(std::span<char> buf);
  // Reads in 8,192-byte chunks until the end of the stream, a read error or
  // `cap` bytes, then closes the pipe (a writer then meets a closed pipe).
  boost::asio::awaitable<Capped> read_capped(size_t cap);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend struct Access;
};

// The agent's end of a child's standard input. Closed on destruction.
class Writer {
 public:
  Writer();
  explicit Writer(int fd);  // takes ownership
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  bool is_open() const;
  boost::asio::awaitable<Result<void>> write_all(std::string_view data);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend struct Access;
};

class Child {
 public:
  Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();  // never kills

  // The pipes asked for in the Spec (closed Readers/Writer otherwise). Move
  // them out freely: they live independently of the Child.
  Writer in;
  Reader out;
  Reader err;

  bool valid() const;
  pid_t pid() const;  // for logs; signal through `signal`, never by this number

  // Sends `sig` to the child alone. Once the child has been reaped nothing is
  // sent and this succeeds.
  Result<void> signal(int sig);
  // Sends `sig` to the child's process group (Spec::new_process_group), only
  // while the child has not been reaped (so the group id is still its own).
  Result<void> signal_group(int sig);

  // The exit status when the child has ended, none while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits for the end and reaps. Cancelling the await leaves the child running.
  boost::asio::awaitable<Result<ExitStatus>> wait();
  // The same, blocking the calling thread (for the blocking pool).
  Result<ExitStatus> wait_blocking();
  // The status once reaped.
  std::optional<ExitStatus> status() const;

  struct Impl;  // opaque

 private:
  std::shared_ptr<Impl> impl_;
  friend struct Access;
};

// Starts the child. The error is the system's text ("<strerror> (os error N)"),
// e.g. for a missing program or working folder.
Result<Child> spawn(const Spec& spec);

// Running a child to its end with a time limit.
struct RunOptions {
  std::chrono::milliseconds timeout{30000};
  std::optional<std::string> input;  // written to standard input, which is then closed
  size_t cap = 16u << 20;            // per output stream; the rest is drained and dropped
  bool kill_on_timeout = true;       // SIGKILL (its group too when it has one), then reap
};
struct Output {
  std::optional<ExitStatus> status;  // none when the time limit passed first
  std::string out;                   // raw bytes, at most `cap`
  std::string err;
  bool out_capped = false;  // the stream held more than `cap` bytes; the rest was dropped
  bool err_capped = false;
  std::optional<std::string> read_error;  // the system's text when a stream could not be read to its end
  bool out_unread = false;                // the stream ended at a read error, not at its end
  bool err_unread = false;
  bool timed_out() const { return !status; }
};

// Blocks the calling thread: for callers on the blocking pool (launchctl,
// osascript, probes). Uses no Asio. `spec.in` becomes a pipe when `input` is set.
Result<Output> run(Spec spec, const RunOptions& options);
// The same as a coroutine on the caller's executor.
boost::asio::awaitable<Result<Output>> run_async(Spec spec, RunOptions options);

}  // namespace util::child
