#include "tools/handlers/shell.h"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "tools/core/sandbox.h"
#include "tools/handlers/args.h"
#include "util/runtime.h"
#include "util/text.h"

namespace tools::handlers {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

struct Present {
  const json* value = nullptr;
  std::string_view key;
};

// The first of two keys that is present, whatever its type.
Present first_present(const json& args, std::string_view a, std::string_view b) {
  if (!args.is_object()) return {};
  if (auto it = args.find(a); it != args.end()) return {&*it, a};
  if (auto it = args.find(b); it != args.end()) return {&*it, b};
  return {};
}

// One output stream drained by a task of its own on the runtime; the call can
// stop waiting for it at any time and take what was read so far.
struct Drain {
  std::mutex mu;
  std::string bytes;
  bool capped = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done{runtime::io(), 1};

  std::string text() {
    std::lock_guard l(mu);
    std::string out = bytes;
    if (capped) out += kTruncatedMarker;
    return util::lossy_utf8(out);
  }
};

asio::awaitable<void> read_capped(util::child::Reader r, std::shared_ptr<Drain> d, size_t cap) {
  char chunk[8192];
  try {
    for (;;) {
      auto n = co_await r.read_some(std::span<char>(chunk, sizeof chunk));
      if (!n || *n == 0) break;  // a read error keeps what came before it
      std::lock_guard l(d->mu);
      d->bytes.append(chunk, std::min(*n, cap - d->bytes.size()));
      if (d->bytes.size() >= cap) {
        d->capped = true;
        break;
      }
    }
  } catch (const std::exception&) {
    // Counts as a read error: what was read stays.
  }
  r.close();  // after the cap the child's writes meet a closed pipe
  d->done.try_send(boost::system::error_code{});
}

std::shared_ptr<Drain> start_drain(util::child::Reader& r) {
  auto d = std::make_shared<Drain>();
  d->bytes.reserve(8192);
  if (r.is_open())
    asio::co_spawn(runtime::io(), read_capped(std::move(r), d, kShellOutputCap), asio::detached);
  else
    d->done.try_send(boost::system::error_code{});
  return d;
}

// Waits for the drain to finish, or until `deadline` when there is one.
asio::awaitable<void> settle(std::shared_ptr<Drain> d, std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    co_await d->done.async_receive(asio::use_awaitable);
    co_return;
  }
  asio::steady_timer t(co_await asio::this_coro::executor, *deadline);
  co_await (d->done.async_receive(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
}

std::optional<std::string> valid_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(name) + "=" + v;
}

}  // namespace

std::expected<ShellCommand, ToolError> prepare_shell(const json& args, const ToolContext& ctx) {
  auto [cmd, cmd_key] = first_present(args, "cmd", "command");
  if (!cmd || !cmd->is_string()) return std::unexpected(ToolError::invalid_args(missing_arg_text("cmd")));
  if (auto ok = no_nul(cmd->get_ref<const std::string&>(), cmd_key); !ok) return std::unexpected(ok.error());
  auto [folder, folder_key] = first_present(args, "cwd", "workdir");
  if (folder && folder->is_string())
    if (auto ok = no_nul(folder->get_ref<const std::string&>(), folder_key); !ok) return std::unexpected(ok.error());
  bool builtin = false;
  if (args.is_object())
    if (auto it = args.find("_builtin"); it != args.end()) builtin = it->is_boolean() && it->get<bool>();
  if (auto gate = sandbox::check_command(ctx.elevated, builtin); !gate) return std::unexpected(gate.error());
  ShellCommand out{cmd->get<std::string>(), std::nullopt};
  if (folder && folder->is_string()) {
    auto jailed = sandbox::jail_path(folder->get_ref<const std::string&>(), ctx.workspace_root, ctx.elevated);
    if (!jailed) return std::unexpected(jailed.error());
    out.cwd = jailed->string();
  } else {
    out.cwd = ctx.workspace_root;  // as sent: neither resolved nor jailed
  }
  return out;
}

util::child::Spec shell_spec(const ShellCommand& command) {
  std::vector<std::string> env;
  for (auto name : {"PATH", "HOME"})
    if (auto kv = valid_env(name)) env.push_back(std::move(*kv));
  return util::child::Spec{.program = "sh",
                           .args = {"-c", command.cmd},
                           .cwd = command.cwd,
                           .env = std::move(env),
                           .in = util::child::Stdio::Null,
                           .out = util::child::Stdio::Pipe,
                           .err = util::child::Stdio::Pipe};
}

json cwd_value(const ShellCommand& command) {
  return command.cwd ? json(util::lossy_utf8(*command.cwd)) : json(nullptr);
}

asio::awaitable<ToolResult> shell_exec(json args, const ToolContext& ctx) {
  auto command = prepare_shell(args, ctx);
  if (!command) co_return std::unexpected(command.error());
  auto spawned = util::child::spawn(shell_spec(*command));
  if (!spawned) co_return failed("shell_exec spawn: " + spawned.error().short_text());
  util::child::Child& child = *spawned;
  auto out = start_drain(child.out);
  auto err = start_drain(child.err);

  const std::optional<Clock::time_point> deadline = ctx.deadline(Clock::now());
  util::Result<util::child::ExitStatus> status = std::unexpected(util::Error("not waited"));
  if (deadline) {
    asio::steady_timer t(co_await asio::this_coro::executor, *deadline);
    auto first = co_await (child.wait() || t.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
      // The shell alone, not its group: what it started in the background runs on.
      (void)child.signal(SIGKILL);
      (void)co_await child.wait();
      co_return std::unexpected(ToolError::timeout());  // the readers drain on, unread
    }
    status = std::move(std::get<0>(first));
  } else {
    status = co_await child.wait();
  }
  if (!status) co_return failed("shell_exec wait: " + status.error().short_text());

  // A background job that inherited the pipes may hold them open for long:
  // collect for the rest of the time limit (at least 1 s), then answer with
  // what was read while the readers drain on.
  std::optional<Clock::time_point> collect_until;
  if (deadline) collect_until = std::max(*deadline, Clock::now() + std::chrono::seconds(1));
  co_await settle(out, collect_until);
  co_await settle(err, collect_until);

  json result = json::object();
  result["cmd"] = command->cmd;
  result["cwd"] = cwd_value(*command);
  auto code = status->exit_code();
  result["exit_code"] = code ? json(*code) : json(nullptr);
  result["stderr"] = err->text();
  result["stdout"] = out->text();
  co_return result;
}

}  // namespace tools::handlers
