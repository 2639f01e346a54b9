#include "tools/cua/applescript.h"

#include "platform/programs.h"
#include "tools/cua/text.h"
#include "util/child.h"
#include "util/text.h"

namespace tools::cua::applescript {

Limits& limits() {
  static Limits l;
  return l;
}

std::string AppleScriptError::text() const {
  if (auto* s = std::get_if<Spawn>(&v)) return "osascript failed to spawn: " + s->os_error;
  if (auto* t = std::get_if<Timeout>(&v)) return "osascript exceeded " + std::to_string(t->limit_ms) + "ms timeout";
  if (auto* o = std::get_if<OutputTooLong>(&v))
    return "osascript output exceeded " + std::to_string(o->cap) + " bytes; nothing returned";
  return "osascript output could not be read: " + std::get<ReadFailed>(v).os_error;
}

std::optional<std::string> detect_missing_tcc(std::string_view err) {
  if (err.find("-1743") == std::string_view::npos &&
      err.find("errAEEventWouldRequireUserConsent") == std::string_view::npos)
    return std::nullopt;
  constexpr std::string_view kTo = "Apple events to ";
  auto at = err.find(kTo);
  if (at == std::string_view::npos) return "automation";
  std::string_view rest = err.substr(at + kTo.size());
  auto end = rest.find_first_of("\n.");
  if (end == std::string_view::npos) return "automation";
  std::string_view app = rest.substr(0, end);
  app = text::trim(app);
  if (app.empty()) return "automation";
  return "automation:" + std::string(app);
}

boost::asio::awaitable<RunResult> run(std::string script, std::optional<std::chrono::milliseconds> limit) {
  auto start = std::chrono::steady_clock::now();
  std::chrono::milliseconds wait = limit.value_or(kDefaultLimit);
  util::child::Spec spec;
  spec.program = platform::program_path("osascript");
  spec.args = {"-e", std::move(script)};
  util::child::RunOptions options;
  options.timeout = wait;
  options.kill_on_timeout = false;
  // Past the cap the rest is drained (so osascript can finish) and the run fails.
  options.cap = limits().output_cap;
  auto ran = co_await util::child::run_async(std::move(spec), std::move(options));
  if (!ran) co_return std::unexpected(AppleScriptError{AppleScriptError::Spawn{ran.error().long_text()}});
  // A limit of 0 can never be met, however quickly osascript ends.
  if (ran->timed_out() || wait.count() <= 0)
    co_return std::unexpected(AppleScriptError{AppleScriptError::Timeout{static_cast<uint64_t>(wait.count())}});
  if (ran->read_error) co_return std::unexpected(AppleScriptError{AppleScriptError::ReadFailed{*ran->read_error}});
  if (ran->out_capped || ran->err_capped)
    co_return std::unexpected(AppleScriptError{AppleScriptError::OutputTooLong{limits().output_cap}});
  AppleScriptResult r;
  r.stdout_text = util::lossy_utf8(ran->out);
  r.stderr_text = util::lossy_utf8(ran->err);
  r.exit_code = ran->status->code_or_minus_one();
  r.duration_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  r.missing_tcc = detect_missing_tcc(r.stderr_text);
  co_return r;
}

}  // namespace tools::cua::applescript
