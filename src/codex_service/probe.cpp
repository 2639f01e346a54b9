#include "codex_service/probe.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstdlib>

#include "codex_service/store.h"
#include "util/child.h"
#include "util/runtime_async.h"
#include "util/text.h"

namespace codex_service {

namespace fs = std::filesystem;

namespace {
// The status's fields in their declared order; `J` decides how a reader sees them.
template <class J>
J status_object(const CodexStatus& s) {
  J j = J::object();
  j["installed"] = s.installed;
  if (s.version) j["version"] = *s.version;
  j["codex_home"] = s.codex_home;
  j["session_count"] = s.session_count;
  j["logged_in"] = s.logged_in;
  return j;
}
}  // namespace

nlohmann::ordered_json to_json(const CodexStatus& s) { return status_object<nlohmann::ordered_json>(s); }

nlohmann::json to_value(const CodexStatus& s) { return status_object<nlohmann::json>(s); }

Settings& settings() {
  static Settings* s = new Settings;  // read by probes that may outlive main
  return *s;
}

std::vector<std::string> candidates(const std::optional<std::string>& home) {
  std::vector<std::string> out{"codex"};
  if (home) {
    for (const char* suffix :
         {"/.local/bin/codex", "/.volta/bin/codex", "/.cargo/bin/codex", "/.bun/bin/codex",
          "/Applications/Codex.app/Contents/Resources/codex", "/Applications/ChatGPT.app/Contents/Resources/codex"})
      out.push_back(*home + suffix);
  }
  for (const char* p :
       {"/opt/homebrew/bin/codex", "/usr/local/bin/codex", "/Applications/Codex.app/Contents/Resources/codex",
        "/Applications/ChatGPT.app/Contents/Resources/codex"})
    out.emplace_back(p);
  return out;
}

namespace {

std::string_view strip_vs(std::string_view s) {
  while (s.starts_with('v')) s.remove_prefix(1);
  return s;
}

// Words separated by runs of Unicode white space (the text is valid UTF-8).
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size()), i = 0, start = -1;
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) {
      out.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.push_back(text.substr(static_cast<size_t>(start)));
  return out;
}

std::optional<std::string> home_env() {
  const char* v = std::getenv("HOME");
  if (!v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> parse_semver(std::string_view output) {
  for (auto w : words(output)) {
    auto rest = strip_vs(w);
    if (!rest.empty() && rest.front() >= '0' && rest.front() <= '9' && rest.find('.') != std::string_view::npos)
      return std::string(rest);
  }
  return std::nullopt;
}

VersionKey version_key(std::string_view version) {
  std::string_view v = strip_vs(version);
  v = v.substr(0, v.find('-'));
  VersionKey key{0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = v.find('.');
    std::string_view piece = v.substr(0, dot);
    size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + digits, n);
    if (digits > 0 && ec == std::errc()) key[i] = n;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return key;
}

std::optional<std::string> try_version_at(const std::string& path) {
  util::child::Spec spec{.program = path, .args = {"--version"}, .new_process_group = true};
  util::child::RunOptions opts;
  opts.timeout = settings().probe_limit;
  opts.cap = 1u << 20;
  auto r = util::child::run(std::move(spec), opts);
  if (!r || r->timed_out() || r->status->exit_code() != 0) return std::nullopt;
  return parse_semver(util::lossy_utf8(r->out));
}

std::optional<Resolved> resolve_codex() {
  std::vector<std::string> list = settings().candidates ? *settings().candidates : candidates(home_env());
  std::optional<Resolved> choice;
  VersionKey best{};
  for (const auto& c : list) {
    if (c.find('/') != std::string::npos && !exists(c)) continue;
    auto v = try_version_at(c);
    if (!v) continue;
    VersionKey key = version_key(*v);
    if (!choice || key > best) {
      choice = Resolved{c, std::move(*v)};
      best = key;
    }
  }
  return choice;
}

CodexStatus detect() {
  CodexStatus s;
  fs::path home = codex_service::codex_home();
  if (auto r = resolve_codex()) {
    s.installed = true;
    s.version = std::move(r->version);
  }
  s.session_count = codex_service::enumerate_files(home / "sessions").size();
  struct stat st;
  s.logged_in = ::stat((home / "auth.json").c_str(), &st) == 0 && st.st_size != 0;
  s.codex_home = home.string();
  return s;
}

namespace {
// Named jobs: g++ 12 mishandles lambda temporaries inside co_await expressions.
struct DetectJob {
  CodexStatus operator()() const { return detect(); }
};
struct ResolveJob {
  std::optional<Resolved> operator()() const { return resolve_codex(); }
};
}  // namespace

boost::asio::awaitable<CodexStatus> detect_async() { co_return co_await runtime::spawn_blocking(DetectJob{}); }

boost::asio::awaitable<std::optional<Resolved>> resolve_codex_async() {
  co_return co_await runtime::spawn_blocking(ResolveJob{});
}

}  // namespace codex_service
