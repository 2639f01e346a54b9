#include "tools/codex/resume.h"

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "codex_service/probe.h"
#include "tools/handlers/args.h"
#include "tools/handlers/proc_registry.h"
#include "util/child.h"
#include "util/clock.h"
#include "util/runtime.h"
#include "util/text.h"

namespace tools::codex::resume {

namespace asio = boost::asio;
using tools::json;
using tools::ToolResult;

Timings& timings() {
  static Timings* t = new Timings;  // read by waiters that may outlive main
  return *t;
}

SessionLocks& session_locks() {
  static SessionLocks* locks = new SessionLocks;  // waiters may outlive main
  return *locks;
}

namespace {

constexpr std::string_view kNotFound =
    "codex binary not found on this Mac (looked in PATH, ~/.local/bin, ~/.volta/bin, /opt/homebrew/bin). Install "
    "Codex CLI then re-enroll the sidecar.";

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Holds the session's lock until the turn's child has ended or has been
// removed from the registry, then drops the session's entry unless another
// call holds a handle to it.
asio::awaitable<void> wait_turn(std::string pid, std::string session, std::shared_ptr<util::AsyncMutex> handle,
                                util::AsyncMutex::Guard held) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (co_await tools::handlers::is_pid_running(pid)) {
    timer.expires_after(timings().wait_poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  held.unlock();
  handle.reset();
  auto g = co_await session_locks().lock.lock();
  auto it = session_locks().sessions.find(session);
  if (it != session_locks().sessions.end() && it->second.use_count() == 1) session_locks().sessions.erase(it);
}

// Writes the prompt within the limit; the error text on failure.
asio::awaitable<std::optional<std::string>> write_prompt(util::child::Writer& in, std::string input) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, timings().stdin_limit);
  auto first = co_await (in.write_all(input) || limit.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return "timed out after " + std::to_string(timings().stdin_limit.count()) + " ms";
  auto& written = std::get<0>(first);
  if (!written) co_return written.error().short_text();
  co_return std::nullopt;
}

void start_waiter(std::string pid, std::string session, std::shared_ptr<util::AsyncMutex> handle,
                  util::AsyncMutex::Guard held) {
  asio::co_spawn(runtime::io(), wait_turn(std::move(pid), std::move(session), std::move(handle), std::move(held)),
                 asio::detached);
}

struct Request {
  std::string session_id, prompt, cwd;
  std::optional<std::string> model, request_id;
};

// Everything that is checked before a lock is taken or a child started.
std::expected<Request, tools::ToolError> read_request(const json& args) {
  Request r;
  for (auto [key, into] : {std::pair{"session_id", &r.session_id}, {"prompt", &r.prompt}, {"cwd", &r.cwd}}) {
    auto v = tools::handlers::arg_string(args, key);
    if (!v) return std::unexpected(v.error());
    *into = std::move(*v);
  }
  r.model = tools::handlers::opt_string(args, "model");
  r.request_id = tools::handlers::opt_string(args, "request_id");
  // These reach the CLI's command line and working folder; the prompt goes
  // through its input and may hold anything.
  for (auto [key, text] : {std::pair{"session_id", &r.session_id}, {"cwd", &r.cwd}})
    if (auto ok = tools::handlers::no_nul(*text, key); !ok) return std::unexpected(ok.error());
  if (r.model)
    if (auto ok = tools::handlers::no_nul(*r.model, "model"); !ok) return std::unexpected(ok.error());
  // It would reach the CLI as an option ("--last" resumes some other session).
  if (r.session_id.starts_with('-'))
    return std::unexpected(
        tools::ToolError::invalid_args("session_id must not begin with \"-\": " + util::quoted(r.session_id)));
  if (!is_dir(r.cwd))
    return std::unexpected(
        tools::ToolError::failed("cwd does not exist or is not a directory: " + util::quoted(r.cwd)));
  return r;
}

std::vector<std::string> cli_args(const Request& r) {
  std::vector<std::string> argv{"exec", "resume", r.session_id, "--json", "--dangerously-bypass-approvals-and-sandbox"};
  if (r.model) {
    argv.emplace_back("-c");
    argv.push_back("model=" + *r.model);
  }
  argv.emplace_back("-");
  return argv;
}

// The session's lock handle, its entry created when there is none.
asio::awaitable<std::shared_ptr<util::AsyncMutex>> session_lock(std::string session_id) {
  auto g = co_await session_locks().lock.lock();
  auto& slot = session_locks().sessions[session_id];
  if (!slot) slot = std::make_shared<util::AsyncMutex>();
  co_return slot;
}

// Starts the child, feeds it the prompt and registers it; the id, or the error.
asio::awaitable<std::expected<std::string, tools::ToolError>> start_turn(Request r) {
  auto resolved = co_await codex_service::resolve_codex_async();
  if (!resolved) co_return std::unexpected(tools::ToolError::failed(std::string(kNotFound)));
  util::child::Spec spec{.program = resolved->path,
                         .args = cli_args(r),
                         .cwd = r.cwd,
                         .in = util::child::Stdio::Pipe,
                         .out = util::child::Stdio::Pipe,
                         .err = util::child::Stdio::Pipe};
  auto spawned = util::child::spawn(spec);
  if (!spawned)
    co_return std::unexpected(
        tools::ToolError::failed("codex spawn (" + resolved->path + "): " + spawned.error().short_text()));
  util::child::Child child = std::move(*spawned);
  std::string input = r.prompt.ends_with('\n') ? std::move(r.prompt) : r.prompt + "\n";
  std::optional<std::string> err = co_await write_prompt(child.in, std::move(input));
  if (err) {
    (void)child.signal(SIGKILL);
    (void)co_await child.wait();
    co_return std::unexpected(tools::ToolError::failed("codex stdin write: " + *err));
  }
  child.in.close();
  co_return co_await tools::handlers::register_child(std::move(child), "codex exec resume " + r.session_id, kOutputCap);
}

}  // namespace

asio::awaitable<ToolResult> run(json args) {
  auto req = read_request(args);
  if (!req) co_return std::unexpected(std::move(req.error()));
  std::shared_ptr<util::AsyncMutex> handle = co_await session_lock(req->session_id);
  std::optional<util::AsyncMutex::Guard> held = handle->try_lock();
  if (!held)
    co_return tools::failed("codex session " + util::quoted(req->session_id) +
                            " is already running a turn; close the Codex TUI window or wait for the current turn to "
                            "finish");
  auto pid = co_await start_turn(*req);
  if (!pid) co_return std::unexpected(std::move(pid.error()));  // the lock is released on the way out
  uint64_t started = util::unix_ms();
  start_waiter(*pid, req->session_id, std::move(handle), std::move(*held));

  json out = json::object();
  out["cwd"] = std::move(req->cwd);
  out["pid"] = std::move(*pid);
  out["request_id"] = req->request_id ? json(std::move(*req->request_id)) : json(nullptr);
  out["session_id"] = std::move(req->session_id);
  out["started_at_unix_ms"] = started;
  co_return out;
}

}  // namespace tools::codex::resume
