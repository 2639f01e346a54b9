#include "tools/handlers/proc_registry.h"

#include <signal.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tools/handlers/args.h"
#include "tools/handlers/shell.h"
#include "util/clock.h"
#include "util/runtime.h"
#include "util/text.h"

namespace tools::handlers {

namespace asio = boost::asio;

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// ---------------------------------------------------------------- buffers

OutputBuffer::OutputBuffer(size_t cap) : cap_(cap), ring_(cap) {}

void OutputBuffer::append(std::string_view bytes) {
  std::lock_guard l(mu_);
  if (cap_ == 0) return;
  if (bytes.size() >= cap_) {
    bytes.remove_prefix(bytes.size() - cap_);
    std::copy(bytes.begin(), bytes.end(), ring_.begin());
    head_ = 0;
    size_ = cap_;
    return;
  }
  size_t tail = (head_ + size_) % cap_;
  size_t first = std::min(bytes.size(), cap_ - tail);
  std::copy_n(bytes.data(), first, ring_.begin() + static_cast<ptrdiff_t>(tail));
  std::copy(bytes.begin() + static_cast<ptrdiff_t>(first), bytes.end(), ring_.begin());
  size_ += bytes.size();
  if (size_ > cap_) {
    head_ = (head_ + size_ - cap_) % cap_;
    size_ = cap_;
  }
}

std::string OutputBuffer::copy() const {
  std::lock_guard l(mu_);
  std::string out;
  out.reserve(size_);
  size_t first = std::min(size_, cap_ - head_);
  out.append(ring_.data() + head_, first);
  out.append(ring_.data(), size_ - first);
  return out;
}

namespace {

// Copies one stream into its buffer, a line at a time, as raw bytes: a line
// that is not UTF-8 is kept like any other (the tail decodes lossily), so the
// child is never left writing into a pipe nobody reads.
asio::awaitable<void> pump(util::child::Reader r, std::shared_ptr<OutputBuffer> buf) {
  std::string pending;  // an unfinished line; only its last `cap` bytes can ever be kept
  char chunk[8192];
  for (;;) {
    auto n = co_await r.read_some(std::span<char>(chunk, sizeof chunk));
    if (!n || *n == 0) break;
    std::string_view data(chunk, *n);
    while (!data.empty()) {
      auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(data);
        if (pending.size() > buf->cap()) pending.erase(0, pending.size() - buf->cap());
        break;
      }
      if (pending.empty()) {
        buf->append(data.substr(0, nl + 1));
      } else {
        pending.append(data.substr(0, nl + 1));
        buf->append(pending);
        pending.clear();
      }
      data.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty()) buf->append(pending);
  r.close();
  buf->mark_ended();
}

void start_pump(util::child::Reader& r, const std::shared_ptr<OutputBuffer>& buf) {
  if (!r.is_open()) return buf->mark_ended();
  asio::co_spawn(runtime::io(), pump(std::move(r), buf), asio::detached);
}

// Records an exit the child has made; an error is returned unrecorded.
util::Result<void> poll_exit(Proc& p) {
  if (p.exit_code) return {};
  auto r = p.child.try_wait();
  if (!r) return std::unexpected(r.error());
  if (*r) p.exit_code = (*r)->code_or_minus_one();
  return {};
}

json row(const Proc& p, const std::string& pid) {
  json o = json::object();
  o["cmd"] = p.cmd;
  o["exit_code"] = p.exit_code ? json(*p.exit_code) : json(nullptr);
  o["pid"] = pid;
  o["running"] = !p.exit_code.has_value();
  o["runtime_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - p.started).count();
  return o;
}

}  // namespace

// ---------------------------------------------------------------- registry

std::string next_pid() {
  using u128 = unsigned __int128;
  static std::mutex mu;
  static u128 next_min = 0;  // one past the last id issued
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  u128 now = ns.count() > 0 ? static_cast<u128>(ns.count()) : 0;
  u128 id;
  {
    std::lock_guard l(mu);
    id = std::max(now, next_min);
    next_min = id + 1;
  }
  std::string hex;
  do {
    hex.insert(hex.begin(), "0123456789abcdef"[static_cast<unsigned>(id & 15)]);
    id >>= 4;
  } while (id != 0);
  return "p" + hex;
}

std::expected<std::shared_ptr<Proc>, ToolError> lookup_locked(const Registry& r, const std::string& id) {
  auto it = r.procs.find(id);
  if (it == r.procs.end()) return std::unexpected(ToolError::invalid_args("no such process: " + id));
  return it->second;
}

asio::awaitable<std::expected<std::shared_ptr<Proc>, ToolError>> lookup(std::string id) {
  auto g = co_await registry().lock.lock();
  co_return lookup_locked(registry(), id);
}

namespace {

asio::awaitable<std::string> insert(util::child::Child child, std::string cmd, size_t cap) {
  auto p = std::make_shared<Proc>();
  p->id = next_pid();
  p->cmd = std::move(cmd);
  p->out = std::make_shared<OutputBuffer>(cap);
  p->err = std::make_shared<OutputBuffer>(cap);
  start_pump(child.out, p->out);
  start_pump(child.err, p->err);
  p->child = std::move(child);
  p->started = std::chrono::steady_clock::now();
  auto id = p->id;
  auto g = co_await registry().lock.lock();
  registry().procs[id] = std::move(p);
  co_return id;
}

}  // namespace

asio::awaitable<std::string> register_child(util::child::Child child, std::string label, size_t max_bytes) {
  co_return co_await insert(std::move(child), std::move(label), std::clamp(max_bytes, kMinCap, kMaxCap));
}

asio::awaitable<bool> is_pid_running(std::string id) {
  std::shared_ptr<Proc> p;
  {
    auto g = co_await registry().lock.lock();
    auto found = lookup_locked(registry(), id);
    if (!found) co_return false;
    p = *found;
  }
  auto g = co_await p->lock.lock();
  if (p->exit_code) co_return false;
  auto r = poll_exit(*p);
  co_return r && !p->exit_code;
}

std::string tail_lines(std::string_view bytes, size_t n) {
  std::string text = util::lossy_utf8(bytes);
  if (n == 0) return text;
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    auto line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(nl + 1);
  }
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// ---------------------------------------------------------------- tools

asio::awaitable<ToolResult> bash_persistent(json args, const ToolContext& ctx) {
  auto command = handlers::prepare_shell(args, ctx);
  if (!command) co_return std::unexpected(command.error());
  auto spawned = util::child::spawn(handlers::shell_spec(*command));
  if (!spawned) co_return failed("bash_persistent spawn: " + spawned.error().short_text());
  auto id = co_await insert(std::move(*spawned), command->cmd, kPersistentCap);
  json o = json::object();
  o["cmd"] = command->cmd;
  o["cwd"] = handlers::cwd_value(*command);
  o["pid"] = std::move(id);
  o["started_at_unix_ms"] = util::unix_ms();
  co_return o;
}

asio::awaitable<ToolResult> bash_tail(json args, const ToolContext&) {
  auto pid = handlers::opt_string(args, "pid");
  if (!pid) co_return invalid_args(handlers::missing_arg_text("pid"));
  size_t n = 200;
  if (args.is_object()) {
    auto it = args.find("lines");
    if (it != args.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<int64_t>() >= 0))
      n = it->get<uint64_t>();
  }
  auto found = co_await lookup(*pid);
  if (!found) co_return std::unexpected(found.error());
  auto& p = **found;
  auto g = co_await p.lock.lock();
  if (auto r = poll_exit(p); !r) {
    g.unlock();
    co_return failed("try_wait: " + r.error().short_text());
  }
  std::string out = tail_lines(p.out->copy(), n);
  std::string err = tail_lines(p.err->copy(), n);
  json o = row(p, *pid);
  o["stdout"] = std::move(out);
  o["stderr"] = std::move(err);
  co_return o;
}

asio::awaitable<ToolResult> bash_kill(json args, const ToolContext&) {
  auto pid = handlers::opt_string(args, "pid");
  if (!pid) co_return invalid_args(handlers::missing_arg_text("pid"));
  bool force = false;
  if (args.is_object()) {
    auto it = args.find("force");
    force = it != args.end() && it->is_boolean() && it->get<bool>();
  }
  auto found = co_await lookup(*pid);
  if (!found) co_return std::unexpected(found.error());
  auto& p = **found;
  {
    auto g = co_await p.lock.lock();
    if (!p.exit_code) {
      if (force) {
        // SIGKILL cannot be ignored: the wait under the lock is short.
        auto sent = p.child.signal(SIGKILL);
        util::Result<util::child::ExitStatus> ended =
            sent ? co_await p.child.wait() : util::Result<util::child::ExitStatus>(std::unexpected(sent.error()));
        if (!ended) {
          g.unlock();
          co_return failed("kill: " + ended.error().short_text());
        }
      } else {
        (void)p.child.signal(SIGTERM);  // nobody waits; a removed child is reaped when it ends
      }
    }
  }
  {
    auto g = co_await registry().lock.lock();
    registry().procs.erase(*pid);
  }
  json o = json::object();
  o["force"] = force;
  o["killed"] = true;
  o["pid"] = *pid;
  co_return o;
}

asio::awaitable<ToolResult> bash_list(json, const ToolContext&) {
  json rows = json::array();
  auto g = co_await registry().lock.lock();
  for (auto& [id, p] : registry().procs) {
    auto pg = co_await p->lock.lock();
    rows.push_back(row(*p, id));
  }
  json o = json::object();
  o["processes"] = std::move(rows);
  co_return o;
}

}  // namespace tools::handlers
