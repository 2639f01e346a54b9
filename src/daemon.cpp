#include "daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/child.h"
#include "util/file.h"
#include "util/log.h"
#include "util/text.h"

namespace launch_agent {
namespace fs = std::filesystem;
using util::Result;

namespace {

std::string text_of(const fs::path& p) { return util::lossy_utf8(p.native()); }

void print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

Result<fs::path> home() {
  const char* h = std::getenv("HOME");
  if (!h || !util::is_valid_utf8(h)) {
    util::Error cause(h ? "environment variable was not valid unicode" : "environment variable not found");
    return std::unexpected(std::move(cause).context("HOME env var unset"));
  }
  return fs::path(h);
}

Result<void> make_dirs(const fs::path& dir, const char* what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(util::os_error(ec.value()).context(what));
  return {};
}

// Runs launchctl with our own standard streams and waits for it.
Result<util::child::ExitStatus> launchctl(std::vector<std::string> args) {
  std::fflush(stdout);
  std::fflush(stderr);
  auto child = util::child::spawn({.program = "launchctl",
                                   .args = std::move(args),
                                   .out = util::child::Stdio::Inherit,
                                   .err = util::child::Stdio::Inherit});
  if (!child) return std::unexpected(child.error());
  return child->wait_blocking();
}

bool succeeded(const Result<util::child::ExitStatus>& r) { return r && r->exit_code() == 0; }

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<fs::path> plist_path() {
  auto h = home();
  if (!h) return std::unexpected(h.error());
  return *h / "Library/LaunchAgents" / (std::string(kLabel) + ".plist");
}

std::string render_plist(std::string_view exe, std::string_view log_dir) {
  std::string env =
      "      <key>" + std::string(logging::kFilterEnv) + "</key>\n" + "      <string>vornik_agent=info</string>\n";
  // The agent under launchd talks to the backend the installer was pointed at.
  const char* backend = std::getenv("VORNIK_BACKEND_URL");
  if (backend && *backend && util::is_valid_utf8(backend)) {
    env += "      <key>VORNIK_BACKEND_URL</key>\n";
    env += "      <string>" + escape_xml(backend) + "</string>\n";
  }
  const std::string logs = escape_xml(log_dir);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "  <dict>\n"
         "    <key>Label</key>\n"
         "    <string>" +
         escape_xml(kLabel) +
         "</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array>\n"
         "      <string>" +
         escape_xml(exe) +
         "</string>\n"
         "      <string>connect</string>\n"
         "    </array>\n"
         "    <key>RunAtLoad</key>\n"
         "    <true/>\n"
         "    <key>KeepAlive</key>\n"
         "    <true/>\n"
         "    <key>StandardOutPath</key>\n"
         "    <string>" +
         logs +
         "/stdout.log</string>\n"
         "    <key>StandardErrorPath</key>\n"
         "    <string>" +
         logs +
         "/stderr.log</string>\n"
         "    <key>EnvironmentVariables</key>\n"
         "    <dict>\n" +
         env +
         "    </dict>\n"
         "    <key>ProcessType</key>\n"
         "    <string>Background</string>\n"
         "  </dict>\n"
         "</plist>\n";
}

std::string domain() { return "gui/" + std::to_string(::getuid()); }
std::string service_target() { return domain() + "/" + std::string(kLabel); }

Result<void> launchctl_load(const fs::path& plist) {
  if (succeeded(launchctl({"bootstrap", domain(), text_of(plist)}))) return {};
  // Older launchd only knows the legacy verb.
  auto legacy = launchctl({"load", text_of(plist)});
  if (!legacy) return std::unexpected(std::move(legacy.error()).context("launchctl load failed"));
  if (legacy->exit_code() != 0) return util::fail("launchctl load returned non-zero");
  return {};
}

void launchctl_unload(const fs::path& plist) {
  if (succeeded(launchctl({"bootout", service_target()}))) return;
  (void)launchctl({"unload", text_of(plist)});
}

std::vector<std::string> status_lines(std::string_view output) {
  std::vector<std::string> out;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    line = trim(line);
    if (line.starts_with("state =") || line.starts_with("pid =") || line.starts_with("last exit code ="))
      out.emplace_back(line);
  }
  return out;
}

Result<void> install() {
  auto plist = plist_path();
  if (!plist) return std::unexpected(plist.error());
  auto h = home();
  if (!h) return std::unexpected(h.error());
  const fs::path logs = *h / "Library/Logs/vornik-agent";
  if (auto r = make_dirs(plist->parent_path(), "Could not create LaunchAgents dir"); !r) return r;
  if (auto r = make_dirs(logs, "Could not create log dir"); !r) return r;

  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(util::os_error(ec.value()).context("Could not resolve current binary path"));

  // Through a temporary file and a rename: an install killed half-way leaves
  // the old plist, never an empty one that launchd would not start at login.
  // The temporary name is fixed (the next install replaces a leftover) and
  // hidden, so launchd never takes it for a definition.
  const std::string text = render_plist(text_of(exe), text_of(logs));
  const fs::path temp = plist->parent_path() / ("." + plist->filename().string() + ".tmp");
  if (auto w = util::replace_file(*plist, temp, text, {.mode = 0666, .sync = true}); !w)
    return std::unexpected(std::move(w.error()).context("Could not write plist"));

  // Stop a running agent so launchd takes up the new definition.
  launchctl_unload(*plist);
  if (auto r = launchctl_load(*plist); !r) return r;

  print("✅ Daemon installed\n   plist : " + text_of(*plist) + "\n   binary: " + text_of(exe) +
        "\n   logs  : " + text_of(logs) + "\n   The daemon will auto-start on every login.\n");
  return {};
}

Result<void> uninstall() {
  auto plist = plist_path();
  if (!plist) return std::unexpected(plist.error());
  struct stat st;
  if (::stat(plist->c_str(), &st) != 0) {
    print("ℹ️  No plist at " + text_of(*plist) + " — nothing to uninstall\n");
    return {};
  }
  launchctl_unload(*plist);
  if (::unlink(plist->c_str()) != 0) return std::unexpected(util::os_error(errno).context("Could not remove plist"));
  print("✅ Daemon uninstalled (plist removed, launchd unloaded)\n");
  return {};
}

Result<void> status() {
  auto plist = plist_path();
  if (!plist) return std::unexpected(plist.error());
  struct stat st;
  const bool installed = ::stat(plist->c_str(), &st) == 0;
  std::string report = std::string("Plist installed: ") + (installed ? "true" : "false") + "\n";
  if (installed) report += "  Path: " + text_of(*plist) + "\n";
  print(report);

  // `print` has no business taking long; a stuck launchctl counts as not loaded.
  auto out = util::child::run({.program = "launchctl", .args = {"print", service_target()}},
                              {.timeout = std::chrono::seconds(30)});
  if (!out || !out->status || out->status->exit_code() != 0) {
    print("Daemon loaded: no\n");
    return {};
  }
  std::string loaded = "Daemon loaded: yes\n";
  for (const auto& line : status_lines(util::lossy_utf8(out->out))) loaded += "  " + line + "\n";
  print(loaded);
  return {};
}

}  // namespace launch_agent
