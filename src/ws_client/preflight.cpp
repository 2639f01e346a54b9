// Before the first session: ask for the permissions the agent lacks and touch
// the folders macOS guards, so that the system asks the user now rather than
// in the middle of a tool call.
#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/accessibility.h"
#include "screen_capture/screen_capture.h"
#include "tools/cua/ax.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/text.h"
#include "ws_client/ws_client.h"

namespace ws_client {

namespace {

constexpr std::array<std::string_view, 4> kGuardedFolders = {"Desktop", "Documents", "Downloads",
                                                             "Library/Mobile Documents/com~apple~CloudDocs"};

}  // namespace

void tcc_preflight() {
  if (mac_screen_recording_preflight() == 0) {
    logging::info("TCC preflight: screen_recording not granted, requesting");
    // The system prompt may wait for the user: it must not hold up connect.
    try {
      std::thread([] { (void)mac_screen_recording_request(); }).detach();
    } catch (const std::system_error& e) {
      logging::warn("TCC preflight: could not start the screen_recording request", {{"error", e.what()}});
    }
  }
  if (!platform::ax_is_process_trusted()) {
    logging::info("TCC preflight: accessibility not granted, requesting");
    (void)tools::cua::ax::request_trusted();
  }
  const char* home = std::getenv("HOME");
  if (!home || !util::is_valid_utf8(home)) return;
  for (std::string_view rel : kGuardedFolders) {
    const std::string path = (std::filesystem::path(home) / rel).string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    // Opening for listing is what makes macOS ask; no entry is read.
    util::Dir listed(::opendir(path.c_str()));
  }
}

}  // namespace ws_client
