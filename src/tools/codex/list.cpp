// codex_list_sessions: pages through the rollout files, newest activity first.
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "codex_service/store.h"
#include "tools/codex/readers.h"
#include "tools/handlers/args.h"
#include "util/fd.h"
#include "util/text.h"

namespace tools::codex {

// The session store's helpers, by their short names.
using codex_service::codex_home;
using codex_service::count_arg;
using codex_service::enumerate_files;
using codex_service::FileEntry;
using codex_service::LineReader;
using codex_service::looks_injected;
using codex_service::open_store_file;
using codex_service::rollout_inside;
using codex_service::trim_end_ws;
using codex_service::trim_ws;

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDefaultLimit = 50, kMaxLimit = 200;
constexpr size_t kHeaderCap = 65536;  // line feed included
constexpr int kTitleScanLines = 20;   // lines after the header
constexpr size_t kTitleChars = 40;    // Unicode scalar values
constexpr size_t kTitleMarkers = 5;   // "user_instructions" still makes a title

using NameIndex = std::unordered_map<std::string, std::string>;

// session_index.jsonl: later rows win; null or empty names change nothing;
// reading stops at the first line that is not UTF-8.
NameIndex load_name_index(const fs::path& home) {
  NameIndex names;
  auto f = open_store_file(home / "session_index.jsonl", true);
  if (!f) return names;
  LineReader reader(f->get());
  for (;;) {
    std::string line;
    if (reader.read_line(line) != LineReader::Got::Line || !util::is_valid_utf8(line)) break;
    std::string_view body = line;
    if (body.ends_with('\n')) body.remove_suffix(1);
    if (body.ends_with('\r')) body.remove_suffix(1);
    if (trim_ws(body).empty()) continue;
    json row = util::parse_bounded(body);
    if (!row.is_object()) continue;
    auto id = row.find("id");
    if (id == row.end() || !id->is_string()) continue;
    auto name = row.find("thread_name");
    if (name == row.end() || !name->is_string()) continue;
    const auto& text = name->get_ref<const std::string&>();
    if (!text.empty()) names[id->get<std::string>()] = text;
  }
  return names;
}

std::string string_at(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The last component of a path the way a path library names it: "." parts
// and trailing slashes ignored; none for "", "/" or a final "..".
std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (!part.empty() && part != ".") last = part;
    i = slash + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// The title from the first real user text among the next lines, if any.
std::optional<std::string> title_from_lines(LineReader& reader) {
  for (int n = 0; n < kTitleScanLines; ++n) {
    std::string line;
    if (reader.read_line(line) != LineReader::Got::Line || !util::is_valid_utf8(line)) return std::nullopt;
    json v = util::parse_bounded(line);
    if (!v.is_object()) continue;
    auto type = v.find("type");
    auto payload = v.find("payload");
    if (type == v.end() || *type != "response_item" || payload == v.end() || !payload->is_object()) continue;
    auto role = payload->find("role");
    auto content = payload->find("content");
    if (role == payload->end() || *role != "user" || content == payload->end() || !content->is_array()) continue;
    for (const auto& el : *content) {
      std::string_view text;
      if (el.is_object()) {
        auto t = el.find("text");
        if (t == el.end() || !t->is_string()) t = el.find("input_text");
        if (t != el.end() && t->is_string()) text = t->get_ref<const std::string&>();
      }
      text = trim_ws(text);
      if (text.empty() || looks_injected(text, kTitleMarkers)) continue;
      return std::string(util::first_chars(text, kTitleChars));
    }
  }
  return std::nullopt;
}

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The summary of one rollout file; none when its header is unusable, or when
// it is not a regular file inside the real sessions folder `root`.
std::optional<json> summarize(const FileEntry& file, const NameIndex& names, const std::optional<SessionsRoot>& root) {
  auto inside = rollout_inside(file.path, root ? std::optional<fs::path>(root->real) : std::nullopt);
  if (!inside || !*inside) return std::nullopt;
  auto f = open_rollout(**inside, *root);
  if (!f) return std::nullopt;
  LineReader reader(f->get());
  std::string header;
  if (reader.read_line(header, kHeaderCap + 1) != LineReader::Got::Line || header.size() > kHeaderCap ||
      !util::is_valid_utf8(header))
    return std::nullopt;
  json h = util::parse_bounded(trim_end_ws(header));
  if (!h.is_object()) return std::nullopt;
  auto type = h.find("type");
  auto payload = h.find("payload");
  if (type == h.end() || *type != "session_meta" || payload == h.end() || !payload->is_object()) return std::nullopt;
  auto id = payload->find("id");
  if (id == payload->end() || !id->is_string()) return std::nullopt;

  std::string session_id = id->get<std::string>();
  std::string cwd = string_at(*payload, "cwd");
  std::string timestamp = string_at(*payload, "timestamp");
  json branch = nullptr;
  if (auto git = payload->find("git"); git != payload->end() && git->is_object()) {
    auto b = git->find("branch");
    if (b != git->end() && b->is_string()) branch = *b;
  }

  std::string title;
  if (auto named = names.find(session_id); named != names.end()) {
    title = named->second;
  } else if (auto t = title_from_lines(reader)) {
    title = std::move(*t);
  } else {
    std::string_view date = timestamp;
    date = date.substr(0, date.find('T'));
    title = std::string(last_component(cwd).value_or(cwd)) + " \u00B7 " + std::string(date);
  }

  json s = json::object();
  s["session_id"] = std::move(session_id);
  s["thread_name"] = std::move(title);
  s["model"] = string_at(*payload, "model_provider");
  s["branch"] = std::move(branch);
  s["updated_at"] = std::move(timestamp);
  s["rollout_path"] = util::lossy_utf8(file.path.native());
  s["cwd_missing"] = !cwd.empty() && !is_folder(cwd);
  s["cwd"] = std::move(cwd);
  return s;
}

}  // namespace

tools::ToolResult list(const json& args) {
  uint64_t limit = std::min(count_arg(args, "limit").value_or(kDefaultLimit), kMaxLimit);
  auto cwd_filter = tools::handlers::opt_string(args, "cwd_filter");
  auto query = tools::handlers::opt_string(args, "query");
  if (query) query = util::lower(*query);
  auto after = tools::handlers::opt_string(args, "after");

  json result = json::object();
  result["sessions"] = json::array();
  fs::path home = codex_home();
  fs::path sessions = home / "sessions";
  if (!is_folder(sessions.native())) return result;

  NameIndex names = load_name_index(home);
  std::vector<FileEntry> files = enumerate_files(sessions);
  const auto root = open_sessions_root(sessions);

  size_t start = 0;
  if (after) {
    auto hit = std::find_if(files.begin(), files.end(),
                            [&](const FileEntry& f) { return util::lossy_utf8(f.path.native()) == *after; });
    start = hit == files.end() ? files.size() : static_cast<size_t>(hit - files.begin()) + 1;
  }

  json& page = result["sessions"];
  std::string last_path;
  for (size_t i = start; i < files.size(); ++i) {
    auto s = summarize(files[i], names, root);
    if (!s) continue;
    if (cwd_filter && !(*s)["cwd"].get_ref<const std::string&>().starts_with(*cwd_filter)) continue;
    if (query && util::lower((*s)["thread_name"].get_ref<const std::string&>()).find(*query) == std::string::npos)
      continue;
    last_path = (*s)["rollout_path"].get<std::string>();
    page.push_back(std::move(*s));
    if (page.size() >= limit) break;
  }
  if (page.size() >= limit && !last_path.empty()) result["next_cursor"] = std::move(last_path);
  return result;
}

}  // namespace tools::codex
