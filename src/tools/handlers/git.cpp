#include "tools/handlers/git.h"

#include <algorithm>
#include <limits>

#include "tools/core/sandbox.h"
#include "tools/handlers/args.h"
#include "tools/handlers/pool.h"
#include "util/child.h"
#include "util/text.h"

namespace tools::handlers {

namespace asio = boost::asio;
using Args = std::vector<std::string>;

namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

asio::awaitable<ToolResult> git_run(std::vector<std::string> args, const ToolContext& ctx) {
  if (!ctx.workspace_root) co_return invalid_args("git tools require a workspace_root from the dispatcher");
  // A sandboxed call may have rewritten a repository hook with write_file;
  // where the shell gate is closed, git must not run hooks or an fsmonitor
  // command for it.
  if (!ctx.elevated && !sandbox::check_command(false, false)) {
    args.insert(args.begin(), {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"});
  }
  util::child::Spec spec{.program = "git", .args = args, .cwd = ctx.workspace_root};
  // At the limit git is not killed: the pipes close, it ends on its own and
  // is reaped then.
  auto run = co_await util::child::run_async(
      std::move(spec), {.timeout = ctx.timeout, .cap = std::numeric_limits<size_t>::max(), .kill_on_timeout = false});
  if (!run) co_return failed("git " + joined(args) + " spawn: " + run.error().short_text());
  if (run->timed_out()) co_return std::unexpected(ToolError::timeout());
  json out = json::object();
  out["args"] = args;
  auto code = run->status->exit_code();
  out["exit_code"] = code ? json(*code) : json(nullptr);
  out["stderr"] = util::lossy_utf8(run->err);
  out["stdout"] = util::lossy_utf8(run->out);
  co_return out;
}

asio::awaitable<ToolResult> git_status(json, const ToolContext& ctx) {
  Args argv = {"status", "--short", "--branch"};
  co_return co_await git_run(std::move(argv), ctx);
}

asio::awaitable<ToolResult> git_diff(json args, const ToolContext& ctx) {
  auto path = opt_string(args, "path");
  if (!path) {
    Args argv = {"diff"};
    co_return co_await git_run(std::move(argv), ctx);
  }
  if (auto ok = no_nul(*path, "path"); !ok) co_return std::unexpected(ok.error());
  // The jail only tests the path; git reads it relative to the root.
  auto jailed = co_await jail_on_pool(*path, ctx, false);
  if (!jailed) co_return std::unexpected(jailed.error());
  Args argv = {"diff", "--", *path};
  co_return co_await git_run(std::move(argv), ctx);
}

asio::awaitable<ToolResult> git_log(json args, const ToolContext& ctx) {
  uint64_t n = 10;
  if (args.is_object()) {
    auto it = args.find("n");
    if (it != args.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<int64_t>() >= 0))
      n = std::min<uint64_t>(it->get<uint64_t>(), 200);
  }
  Args argv = {"log", "--oneline", "--decorate", "-n", std::to_string(n)};
  co_return co_await git_run(std::move(argv), ctx);
}

asio::awaitable<ToolResult> git_branch(json args, const ToolContext& ctx) {
  auto name = opt_string(args, "name");
  if (!name) {
    Args argv = {"branch", "--show-current"};
    co_return co_await git_run(std::move(argv), ctx);
  }
  if (auto ok = no_nul(*name, "name"); !ok) co_return std::unexpected(ok.error());
  Args argv = {"branch", "--end-of-options", *name};
  co_return co_await git_run(std::move(argv), ctx);
}

asio::awaitable<ToolResult> git_checkout(json args, const ToolContext& ctx) {
  auto ref = arg_c_string(args, "ref");
  if (!ref) co_return std::unexpected(ref.error());
  // "--" after the ref makes git take it as a ref only, never as a file whose
  // changes would be discarded; an option-like ref is refused outright.
  if (ref->starts_with("-")) co_return invalid_args("ref must not begin with '-'");
  Args argv = {"checkout", *ref, "--"};
  co_return co_await git_run(std::move(argv), ctx);
}

asio::awaitable<ToolResult> git_commit(json args, const ToolContext& ctx) {
  auto message = arg_c_string(args, "message");
  if (!message) co_return std::unexpected(message.error());
  std::vector<std::string> files;
  if (args.is_object())
    if (auto it = args.find("files"); it != args.end() && it->is_array())
      for (auto& f : *it)
        if (f.is_string()) files.push_back(f.get<std::string>());
  for (auto& file : files)
    if (auto ok = no_nul(file, "files"); !ok) co_return std::unexpected(ok.error());
  if (files.empty()) {
    Args argv = {"add", "-A"};
    auto added = co_await git_run(std::move(argv), ctx);
    if (!added) co_return added;
  }
  for (auto& file : files) {
    auto jailed = co_await jail_on_pool(file, ctx, false);
    if (!jailed) co_return std::unexpected(jailed.error());
    // A failing add (say, a missing file) does not stop the commit.
    Args argv = {"add", "--", file};
    auto added = co_await git_run(std::move(argv), ctx);
    if (!added) co_return added;
  }
  Args argv = {"-c",     "user.name=" + std::string(kGitUserName),
               "-c",     "user.email=" + std::string(kGitUserEmail),
               "commit", "-m",
               *message};
  co_return co_await git_run(std::move(argv), ctx);
}

}  // namespace tools::handlers
