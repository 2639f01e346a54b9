#include "util/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <mutex>

#include "util/deadline.h"
#include "util/fd.h"
#include "util/runtime.h"

extern char** environ;

namespace util::child {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

constexpr size_t kChunk = 8192;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error ec_error(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return os_error(ec.value());
  return Error(ec.message());
}

// A cancelled await must not carry on as if the operation had failed.
void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Every descriptor lives on the runtime's io_context, which is never torn
// down, so a handle that outlives a caller's own io_context stays valid.
std::unique_ptr<stream_descriptor> make_descriptor(int fd) {
  if (fd < 0) return nullptr;
  try {
    return std::make_unique<stream_descriptor>(runtime::io(), fd);
  } catch (const boost::system::system_error&) {
    ::close(fd);
    return nullptr;
  }
}

// glibc 2.36's <sys/pidfd.h> lacks C linkage; the system calls are plain.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void ensure_sigpipe_ignored() {
  // Writing to a child that has gone away must be an EPIPE error, not the end
  // of the agent. The agent ignores SIGPIPE at start; tests rely on this.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

ExitStatus decode(const siginfo_t& si) {
  if (si.si_code == CLD_EXITED) return {false, si.si_status};
  return {true, si.si_status};
}

}  // namespace

// ---------------------------------------------------------------- pipes

struct Reader::Impl {
  std::unique_ptr<stream_descriptor> d;
};
struct Writer::Impl {
  std::unique_ptr<stream_descriptor> d;
};

Reader::Reader() = default;
Reader::Reader(int fd) : impl_(std::make_unique<Impl>(Impl{make_descriptor(fd)})) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

bool Reader::is_open() const { return impl_ && impl_->d && impl_->d->is_open(); }

void Reader::close() {
  if (impl_ && impl_->d) {
    boost::system::error_code ec;
    impl_->d->close(ec);
  }
}

asio::awaitable<Result<size_t>> Reader::read_some(std::span<char> buf) {
  if (!is_open()) co_return std::unexpected(os_error(EBADF));
  auto [ec, n] = co_await impl_->d->async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  if (ec == asio::error::eof) co_return size_t{0};
  throw_if_aborted(ec);
  if (ec) co_return std::unexpected(ec_error(ec));
  co_return n;
}

asio::awaitable<Capped> Reader::read_capped(size_t cap) {
  Capped out;
  if (!is_open()) co_return out;
  out.bytes.reserve(std::min(cap, kChunk));
  char chunk[kChunk];
  for (;;) {
    auto n = co_await read_some(std::span<char>(chunk, kChunk));
    if (!n) {
      out.error = true;
      break;
    }
    if (*n == 0) break;
    out.bytes.append(chunk, std::min(*n, cap - out.bytes.size()));
    if (out.bytes.size() >= cap) {
      out.capped = true;
      break;
    }
  }
  close();
  co_return out;
}

Writer::Writer() = default;
Writer::Writer(int fd) : impl_(std::make_unique<Impl>(Impl{make_descriptor(fd)})) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

bool Writer::is_open() const { return impl_ && impl_->d && impl_->d->is_open(); }

void Writer::close() {
  if (impl_ && impl_->d) {
    boost::system::error_code ec;
    impl_->d->close(ec);
  }
}

asio::awaitable<Result<void>> Writer::write_all(std::string_view data) {
  if (!is_open()) co_return std::unexpected(os_error(EBADF));
  auto [ec, n] = co_await asio::async_write(*impl_->d, asio::buffer(data.data(), data.size()), kTuple);
  throw_if_aborted(ec);
  if (ec) co_return std::unexpected(ec_error(ec));
  co_return Result<void>{};
}

struct Access {
  static int fd(const Reader& r) { return r.is_open() ? r.impl_->d->native_handle() : -1; }
  static int fd(const Writer& w) { return w.is_open() ? w.impl_->d->native_handle() : -1; }
  static std::shared_ptr<Child::Impl>& impl(Child& c) { return c.impl_; }
};

// ---------------------------------------------------------------- child

// The pidfd stays open as long as the Impl lives: a signal through it can
// only ever reach this process (ESRCH once it is gone). A watcher on the
// runtime reaps the child the moment it ends, whether or not anybody still
// holds the handle; the status is kept for try_wait/wait.
struct Child::Impl {
  pid_t pid = -1;
  int pidfd = -1;                            // owned by `watch`
  std::unique_ptr<stream_descriptor> watch;  // the watcher's
  std::unique_ptr<stream_descriptor> owner;  // the handle owner's waits (a dup)
  std::mutex mu;                             // status and the waitid call
  std::optional<ExitStatus> status;

  Result<std::optional<ExitStatus>> poll_exit() {
    std::lock_guard l(mu);
    if (status) return status;
    siginfo_t si{};
    for (;;) {
      if (waitid(P_PIDFD, static_cast<id_t>(pidfd), &si, WEXITED | WNOHANG) == 0) break;
      if (errno != EINTR) return std::unexpected(os_error(errno));
    }
    if (si.si_pid == 0) return std::optional<ExitStatus>();
    status = decode(si);
    return status;
  }
};

namespace {

void watch_exit(std::shared_ptr<Child::Impl> impl) {
  impl->watch->async_wait(stream_descriptor::wait_read, [impl](const boost::system::error_code& ec) {
    if (ec) return;  // the runtime is going away
    auto r = impl->poll_exit();
    if (r && !*r) watch_exit(impl);  // woken without an exit: keep watching
  });
}

}  // namespace

Child::Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

bool Child::valid() const { return impl_ != nullptr; }
pid_t Child::pid() const { return impl_ ? impl_->pid : -1; }
std::optional<ExitStatus> Child::status() const {
  if (!impl_) return std::nullopt;
  std::lock_guard l(impl_->mu);
  return impl_->status;
}

Result<void> Child::signal(int sig) {
  if (!impl_) return std::unexpected(os_error(ECHILD));
  std::lock_guard l(impl_->mu);
  if (impl_->status) return {};
  if (pidfd_send_signal(impl_->pidfd, sig) == 0 || errno == ESRCH) return {};
  return std::unexpected(os_error(errno));
}

Result<void> Child::signal_group(int sig) {
  if (!impl_) return std::unexpected(os_error(ECHILD));
  // Under the lock the leader cannot be reaped meanwhile, so the group id is
  // still its own.
  std::lock_guard l(impl_->mu);
  if (impl_->status) return {};
  if (::kill(-impl_->pid, sig) == 0 || errno == ESRCH) return {};
  return std::unexpected(os_error(errno));
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (!impl_) return std::unexpected(os_error(ECHILD));
  return impl_->poll_exit();
}

Result<ExitStatus> Child::wait_blocking() {
  if (!impl_) return std::unexpected(os_error(ECHILD));
  for (;;) {
    auto r = impl_->poll_exit();
    if (!r) return std::unexpected(r.error());
    if (*r) return **r;
    pollfd p{impl_->pidfd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(os_error(errno));
  }
}

asio::awaitable<Result<ExitStatus>> Child::wait() {
  if (!impl_) co_return std::unexpected(os_error(ECHILD));
  for (;;) {
    auto r = impl_->poll_exit();
    if (!r) co_return std::unexpected(r.error());
    if (*r) co_return **r;
    if (!impl_->owner) {
      int fd = fcntl(impl_->pidfd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) co_return std::unexpected(os_error(errno));
      impl_->owner = make_descriptor(fd);
      if (!impl_->owner) co_return std::unexpected(Error("cannot watch the child process"));
    }
    auto [ec] = co_await impl_->owner->async_wait(stream_descriptor::wait_read, kTuple);
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(ec_error(ec));
  }
}

// ---------------------------------------------------------------- spawn

namespace {

// A pipe whose child-side end is numbered 3 or above, so that dup2 onto 0-2
// in the child never clobbers another of its sources.
Result<void> make_pipe(Fd& read_end, Fd& write_end, bool child_reads) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  read_end = Fd(p[0]);
  write_end = Fd(p[1]);
  Fd& child_end = child_reads ? read_end : write_end;
  if (child_end.get() < 3) {
    int moved = fcntl(child_end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(os_error(errno));
    child_end = Fd(moved);
  }
  return {};
}

struct SpawnAttrs {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<Child> spawn(const Spec& spec) {
  // Every text below becomes a C string, which would end at a NUL: the child
  // would run with less than the caller asked for.
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  bool nul = has_nul(spec.program) || (spec.cwd && has_nul(*spec.cwd));
  for (const auto& a : spec.args) nul = nul || has_nul(a);
  if (spec.env)
    for (const auto& e : *spec.env) nul = nul || has_nul(e);
  if (nul) return std::unexpected(Error("a program name, argument, folder or environment entry holds a NUL byte"));

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (spec.in == Stdio::Pipe) {
    ensure_sigpipe_ignored();
    if (auto r = make_pipe(in_r, in_w, true); !r) return std::unexpected(r.error());
  }
  if (spec.out == Stdio::Pipe)
    if (auto r = make_pipe(out_r, out_w, false); !r) return std::unexpected(r.error());
  if (spec.err == Stdio::Pipe)
    if (auto r = make_pipe(err_r, err_w, false); !r) return std::unexpected(r.error());

  SpawnAttrs a;
  auto route = [&](Stdio s, int target, int child_end, int null_flags) {
    if (s == Stdio::Pipe) posix_spawn_file_actions_adddup2(&a.fa, child_end, target);
    if (s == Stdio::Null) posix_spawn_file_actions_addopen(&a.fa, target, "/dev/null", null_flags, 0);
  };
  route(spec.in, 0, in_r.get(), O_RDONLY);
  route(spec.out, 1, out_w.get(), O_WRONLY);
  route(spec.err, 2, err_w.get(), O_WRONLY);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&a.fa, spec.cwd->c_str());
  // Whatever a library opened without O_CLOEXEC stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&a.fa, 3);

  sigset_t defaults, empty;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&a.attr, &defaults);
  posix_spawnattr_setsigmask(&a.attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&a.attr, 0);
  }
  posix_spawnattr_setflags(&a.attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (auto& s : spec.args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (auto& s : *spec.env) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, spec.program.c_str(), &a.fa, &a.attr, argv.data(), spec.env ? envp.data() : environ);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (rc != 0) return std::unexpected(os_error(rc));

  // The child is ours and unreaped, so its id is stable until we wait for it.
  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error(e));
  }
  Child c;
  auto& impl = Access::impl(c);
  impl = std::make_shared<Child::Impl>();
  impl->pid = pid;
  impl->pidfd = pidfd;
  impl->watch = make_descriptor(pidfd);
  if (!impl->watch) {
    // The reactor refused the descriptor: stop here rather than leak a zombie.
    ::kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    impl.reset();
    return std::unexpected(Error("cannot watch the child process"));
  }
  watch_exit(impl);
  if (in_w.get() >= 0) c.in = Writer(in_w.release());
  if (out_r.get() >= 0) c.out = Reader(out_r.release());
  if (err_r.get() >= 0) c.err = Reader(err_r.release());
  return c;
}

// ---------------------------------------------------------------- run

namespace {
// A limit too large to count down from now means none.
std::chrono::steady_clock::time_point deadline_or_never(std::chrono::milliseconds limit) {
  return util::deadline_after(limit).value_or(std::chrono::steady_clock::time_point::max());
}
}  // namespace

Result<Output> run(Spec spec, const RunOptions& options) {
  if (options.input) spec.in = Stdio::Pipe;
  auto spawned = spawn(spec);
  if (!spawned) return std::unexpected(spawned.error());
  Child& c = *spawned;
  Output o;
  int out_fd = Access::fd(c.out), err_fd = Access::fd(c.err), in_fd = Access::fd(c.in);
  size_t written = 0;
  std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
  if (in_fd >= 0) {
    fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    if (input.empty()) c.in.close(), in_fd = -1;
  }
  auto deadline = deadline_or_never(options.timeout);
  char buf[65536];
  auto drain = [&](int& fd, Reader& r, std::string& into, bool& capped, bool& unread) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n < 0) {
      unread = true;
      if (!o.read_error) o.read_error = os_error(errno).short_text();
    }
    if (n <= 0) {
      r.close();
      fd = -1;
      return;
    }
    size_t room = options.cap - std::min(options.cap, into.size());
    if (static_cast<size_t>(n) > room) capped = true;
    into.append(buf, std::min(room, static_cast<size_t>(n)));
  };
  for (;;) {
    bool exited = c.status().has_value();
    if (out_fd < 0 && err_fd < 0 && exited) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (options.kill_on_timeout && !c.status()) {
        if (spec.new_process_group) (void)c.signal_group(SIGKILL);
        (void)c.signal(SIGKILL);
        (void)c.wait_blocking();
      }
      return o;  // status stays empty: timed out
    }
    pollfd fds[4];
    int n = 0, io = -1, ie = -1, ii = -1, ip = -1;
    if (out_fd >= 0) io = n, fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) ie = n, fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) ii = n, fds[n++] = {in_fd, POLLOUT, 0};
    if (!exited) ip = n, fds[n++] = {Access::impl(c)->pidfd, POLLIN, 0};
    int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (pr < 0 && errno != EINTR) return std::unexpected(os_error(errno));
    if (pr <= 0) continue;
    if (io >= 0 && fds[io].revents) drain(out_fd, c.out, o.out, o.out_capped, o.out_unread);
    if (ie >= 0 && fds[ie].revents) drain(err_fd, c.err, o.err, o.err_capped, o.err_unread);
    if (ii >= 0 && fds[ii].revents) {
      ssize_t k = ::write(in_fd, input.data() + written, input.size() - written);
      if (k > 0) written += static_cast<size_t>(k);
      if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) c.in.close(), in_fd = -1;
    }
    if (ip >= 0 && fds[ip].revents) {
      auto r = c.try_wait();
      if (!r) return std::unexpected(r.error());
    }
  }
  o.status = c.status();
  return o;
}

namespace {

asio::awaitable<void> drain_into(Reader& r, std::string& into, bool& capped, bool& unread,
                                 std::optional<std::string>& error, size_t cap) {
  char chunk[kChunk];
  for (;;) {
    auto n = co_await r.read_some(std::span<char>(chunk, kChunk));
    if (!n) {
      if (r.is_open()) {
        unread = true;
        if (!error) error = n.error().short_text();
      }
      break;
    }
    if (*n == 0) break;
    size_t room = cap - std::min(cap, into.size());
    if (*n > room) capped = true;
    into.append(chunk, std::min(*n, room));
  }
  r.close();
}

}  // namespace

asio::awaitable<Result<Output>> run_async(Spec spec, RunOptions options) {
  using namespace asio::experimental::awaitable_operators;
  if (options.input) spec.in = Stdio::Pipe;
  auto spawned = spawn(spec);
  if (!spawned) co_return std::unexpected(spawned.error());
  Child c = std::move(*spawned);
  auto ex = co_await asio::this_coro::executor;
  if (c.in.is_open()) {
    asio::co_spawn(
        ex,
        [](Writer w, std::string data) -> asio::awaitable<void> {
          if (!data.empty()) (void)co_await w.write_all(data);
          w.close();
        }(std::move(c.in), options.input.value_or("")),
        asio::detached);
  }
  Output o;
  std::optional<Result<ExitStatus>> waited;
  auto collect = [&]() -> asio::awaitable<void> {
    co_await (drain_into(c.out, o.out, o.out_capped, o.out_unread, o.read_error, options.cap) &&
              drain_into(c.err, o.err, o.err_capped, o.err_unread, o.read_error, options.cap));
    waited = co_await c.wait();
  };
  asio::steady_timer timer(ex, deadline_or_never(options.timeout));
  auto first = co_await (collect() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) {
    if (!*waited) co_return std::unexpected(waited->error());
    o.status = **waited;
    co_return o;
  }
  if (options.kill_on_timeout && !c.status()) {
    if (spec.new_process_group) (void)c.signal_group(SIGKILL);
    (void)c.signal(SIGKILL);
    (void)co_await c.wait();
  }
  co_return o;
}

}  // namespace util::child
