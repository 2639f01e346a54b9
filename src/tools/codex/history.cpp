// codex_read_history: the newest items of one rollout file, read backwards in
// chunks so a long session costs only what its newest items need.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "codex_service/store.h"
#include "tools/codex/readers.h"
#include "tools/core/sandbox.h"
#include "tools/handlers/args.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/text.h"

namespace tools::codex {

// The session store's helpers, by their short names.
using codex_service::clip_field;
using codex_service::count_arg;
using codex_service::enumerate_files;
using codex_service::FileEntry;
using codex_service::is_inside;
using codex_service::is_synthetic_user_block;
using codex_service::join_content_text;
using codex_service::LineReader;
using codex_service::open_error_text;
using codex_service::real_path;
using codex_service::rollout_inside;
using codex_service::sessions_dir;
using codex_service::trim_ws;

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDefaultMaxItems = 200, kMaxItems = 1000;
constexpr uint64_t kDefaultMaxBytes = 64ull << 20;
constexpr uint64_t kChunk = 4ull << 20;
constexpr size_t kHeaderIdCap = 65536;

std::string display(const fs::path& p) { return util::lossy_utf8(p.native()); }

std::unexpected<tools::ToolError> read_error(const fs::path& p, const std::string& why) {
  return tools::failed("read rollout " + display(p) + ": " + why);
}

// The id from the header line of the open rollout `fd`, read from its start
// and no further than 64 KiB; empty on any failure.
std::string header_id(int fd) {
  LineReader reader(fd);
  std::string line;
  if (reader.read_line(line, kHeaderIdCap) != LineReader::Got::Line || !util::is_valid_utf8(line)) return {};
  json h = util::parse_bounded(trim_ws(line));
  if (!h.is_object()) return {};
  auto type = h.find("type");
  auto payload = h.find("payload");
  if (type == h.end() || *type != "session_meta" || payload == h.end() || !payload->is_object()) return {};
  auto id = payload->find("id");
  return id != payload->end() && id->is_string() ? id->get<std::string>() : std::string();
}

// A payload value as text: strings as they are, any other value present as compact JSON.
std::string text_or_json(const json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  return util::dump(*it);
}

}  // namespace

std::expected<RolloutTail, tools::ToolError> read_rollout_tail(int fd, const fs::path& shown, uint64_t max_items,
                                                               uint64_t max_bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return tools::failed("stat rollout " + display(shown) + ": " + util::os_error_text(errno));
  RolloutTail out;
  uint64_t pos = static_cast<uint64_t>(st.st_size), total = 0;
  bool cut_short = false;  // lines of a chunk left unwalked when the queue filled
  std::string carry, buf;
  while (pos > 0 && total < max_bytes && out.items.size() < max_items) {
    uint64_t len = std::min({pos, max_bytes - total, kChunk});
    pos -= len;
    buf.resize(len + carry.size());
    auto got = util::read_full(fd, std::span(buf.data(), len), static_cast<off_t>(pos));
    if (!got) return read_error(shown, util::os_error_text(got.error()));
    if (*got < len) return read_error(shown, "file ended before its size");
    std::memcpy(buf.data() + len, carry.data(), carry.size());

    // Pieces between line feeds; the first may be the tail of an earlier line.
    std::string_view bytes = buf;
    size_t first_end = bytes.find('\n');
    std::string next_carry;
    size_t walk_from = 0;  // start of the first piece that is walked
    if (pos > 0) {
      next_carry.assign(bytes.substr(0, first_end == std::string_view::npos ? bytes.size() : first_end));
      walk_from = first_end == std::string_view::npos ? std::string_view::npos : first_end + 1;
    }
    if (walk_from != std::string_view::npos) {
      size_t end = bytes.size();
      for (;;) {
        size_t nl = end == walk_from ? std::string_view::npos : bytes.rfind('\n', end - 1);
        if (nl != std::string_view::npos && nl < walk_from) nl = std::string_view::npos;
        size_t start = nl == std::string_view::npos ? walk_from : nl + 1;
        if (out.items.size() >= max_items) {
          cut_short = true;
          break;
        }
        std::string_view piece = bytes.substr(start, end - start);
        if (!piece.empty())
          if (auto item = read_rollout_line(piece)) out.items.push_front(std::move(*item));
        if (nl == std::string_view::npos) break;
        end = nl;
      }
    }
    carry = std::move(next_carry);
    total += len;
  }
  out.bytes_read = total;
  out.truncated = pos > 0 || cut_short;
  return out;
}

std::optional<SessionsRoot> open_sessions_root(const fs::path& sessions) {
  auto real = real_path(sessions);
  if (!real) return std::nullopt;
  util::Fd dir(::open(real->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::nullopt;
  return SessionsRoot{std::move(*real), std::move(dir)};
}

std::expected<util::Fd, int> open_rollout(const fs::path& real, const SessionsRoot& root) {
  if (const auto& hook = codex_service::before_open()) hook(real);
  auto fd =
      tools::sandbox::open_beneath(root.dir.get(), real.lexically_relative(root.real).native(), O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  return util::keep_regular(std::move(*fd), std::nullopt);
}

tools::json to_json(const HistoryItem& item) {
  json j = json::object();
  j["kind"] = item.kind;
  if (item.role) j["role"] = *item.role;
  if (!item.text.empty()) j["text"] = item.text;
  if (item.name) j["name"] = *item.name;
  if (!item.arguments.empty()) j["arguments"] = item.arguments;
  if (!item.output.empty()) j["output"] = item.output;
  return j;
}

std::optional<HistoryItem> flatten_rollout_line(const json& line) {
  if (!line.is_object()) return std::nullopt;
  auto type = line.find("type");
  auto p = line.find("payload");
  if (type == line.end() || *type != "response_item" || p == line.end() || !p->is_object()) return std::nullopt;
  const json& payload = *p;
  auto ptype_it = payload.find("type");
  if (ptype_it == payload.end() || !ptype_it->is_string()) return std::nullopt;
  const auto& ptype = ptype_it->get_ref<const std::string&>();

  HistoryItem item;
  if (ptype == "message") {
    auto role = payload.find("role");
    if (role == payload.end() || (*role != "user" && *role != "assistant")) return std::nullopt;
    auto content = payload.find("content");
    std::string joined = join_content_text(content == payload.end() ? json(nullptr) : *content);
    std::string_view text = trim_ws(joined);
    if (text.empty()) return std::nullopt;
    if (*role == "user" && is_synthetic_user_block(text)) return std::nullopt;
    item.kind = "message";
    item.role = role->get<std::string>();
    item.text = clip_field(text);
  } else if (ptype == "function_call" || ptype == "custom_tool_call" || ptype == "local_shell_call") {
    item.kind = "tool_call";
    if (auto name = payload.find("name"); name != payload.end() && name->is_string())
      item.name = name->get<std::string>();
    item.arguments = clip_field(text_or_json(payload, "arguments"));
  } else if (ptype == "function_call_output" || ptype == "custom_tool_call_output" ||
             ptype == "local_shell_call_output") {
    item.kind = "tool_output";
    item.output = clip_field(text_or_json(payload, "output"));
  } else {
    return std::nullopt;
  }
  return item;
}

std::optional<HistoryItem> read_rollout_line(std::string_view line) {
  json v = util::parse_bounded(line);
  if (v.is_discarded()) return std::nullopt;
  return flatten_rollout_line(v);
}

tools::ToolResult read_history(const json& args) {
  auto session_id = tools::handlers::opt_string(args, "session_id");
  if (session_id && session_id->empty()) session_id.reset();
  auto rollout_path = tools::handlers::opt_string(args, "rollout_path");
  if (rollout_path)
    if (auto ok = tools::handlers::no_nul(*rollout_path, "rollout_path"); !ok) return std::unexpected(ok.error());
  uint64_t max_items = std::clamp<uint64_t>(count_arg(args, "max_items").value_or(kDefaultMaxItems), 1, kMaxItems);
  uint64_t max_bytes = count_arg(args, "max_bytes").value_or(kDefaultMaxBytes);

  fs::path sessions = sessions_dir();
  fs::path shown, open_path;
  std::optional<SessionsRoot> root;
  if (rollout_path) {
    shown = *rollout_path;
    auto file = real_path(shown);
    if (!file) return tools::failed("open rollout " + display(shown) + ": " + util::os_error_text(file.error()));
    root = open_sessions_root(sessions);
    if (!root || !is_inside(*file, root->real))
      return tools::invalid_args("rollout_path is outside the Codex sessions folder: " + *rollout_path);
    open_path = *file;
  } else if (session_id) {
    // The newest file whose name holds the id and that lies inside the store:
    // found by id, a file passes the same check as a given path, and a link
    // out of the store is passed over for an older match inside. With none
    // inside, the newest match answers why.
    auto files = enumerate_files(sessions);
    root = open_sessions_root(sessions);
    const auto root_path = root ? std::optional<fs::path>(root->real) : std::nullopt;
    std::optional<tools::ToolError> first_refusal;
    for (const auto& f : files) {
      if (f.path.filename().native().find(*session_id) == std::string::npos) continue;
      auto inside = rollout_inside(f.path, root_path);
      if (inside && *inside) {
        shown = f.path;
        open_path = **inside;
        break;
      }
      if (first_refusal) continue;
      first_refusal =
          !inside
              ? tools::ToolError::failed("open rollout " + display(f.path) + ": " + util::os_error_text(inside.error()))
              : tools::ToolError::invalid_args("rollout file is outside the Codex sessions folder: " + display(f.path));
    }
    if (open_path.empty() && first_refusal) return std::unexpected(std::move(*first_refusal));
    if (open_path.empty()) {
      json empty = json::object();
      empty["session_id"] = *session_id;
      empty["items"] = json::array();
      empty["truncated"] = false;
      return empty;
    }
  } else {
    return tools::invalid_args("read_history requires session_id or rollout_path");
  }

  // The resolved path, beneath the sessions folder: a link swapped in since
  // the check, for the file or a folder on its way, is not followed.
  auto opened = open_rollout(open_path, *root);
  // A folder opens on the system but cannot be read: it stays a read failure.
  if (!opened && opened.error() == EISDIR) return read_error(shown, util::os_error_text(EISDIR));
  if (!opened) return tools::failed("open rollout " + display(shown) + ": " + open_error_text(opened.error()));
  util::Fd f = std::move(*opened);
  auto got = read_rollout_tail(f.get(), shown, max_items, max_bytes);
  if (!got) return std::unexpected(std::move(got.error()));

  json result = json::object();
  // The tail is read with pread, so the header is read from the file's start.
  result["session_id"] = session_id ? *session_id : header_id(f.get());
  json items = json::array();
  for (const auto& item : got->items) items.push_back(to_json(item));
  result["items"] = std::move(items);
  result["truncated"] = got->truncated;
  return result;
}

}  // namespace tools::codex
