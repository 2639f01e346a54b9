#include "state_watcher.h"

#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "keychain.h"
#include "util/error.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/text.h"

namespace state_watcher {
namespace fs = std::filesystem;

Snapshot take_snapshot(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return Snapshot{FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}, static_cast<uint64_t>(st.st_size)};
}

std::string debug_text(const Snapshot& s) {
  std::string out = "Snapshot { mtime: ";
  out += s.mtime ? "Some(SystemTime { tv_sec: " + std::to_string(s.mtime->sec) +
                       ", tv_nsec: " + std::to_string(s.mtime->nsec) + " })"
                 : std::string("None");
  out += ", size: ";
  out += s.size ? "Some(" + std::to_string(*s.size) + ")" : std::string("None");
  out += " }";
  return out;
}

boost::asio::awaitable<void> run_loop() { co_await run_loop(Timings{}); }

boost::asio::awaitable<void> run_loop(Timings timings) {
  auto path = keychain::state_path();
  if (!path) {
    logging::warn("state_watcher: cannot resolve state.json path; watcher disabled",
                  {{"error", path.error().short_text()}});
    co_return;
  }
  const std::string shown = util::quoted(util::lossy_utf8(path->native()));
  const Snapshot baseline = take_snapshot(*path);
  logging::info("state_watcher: armed", {{"path", shown}, {"baseline", debug_text(baseline)}});
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(timings.period);
    co_await timer.async_wait(boost::asio::use_awaitable);
    Snapshot now = take_snapshot(*path);
    if (now == baseline) continue;
    logging::info("state_watcher: state.json changed; exit(0) so launchd relaunches us with fresh credentials",
                  {{"path", shown}, {"baseline", debug_text(baseline)}, {"after", debug_text(now)}});
    runtime::exit_process(0);
  }
}

}  // namespace state_watcher
