// The Codex CLI's on-disk session store, as the agent reads it (never writes):
// the home-folder rule, the walks over "sessions", and the small text helpers
// the session list, the history reader and the image reader share.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fd.h"
#include "util/json.h"

namespace codex_service {

using json = nlohmann::json;

// CODEX_HOME as set (even empty), else $HOME/.codex, else a path that does not
// exist. A variable that is not valid UTF-8 counts as unset.
std::filesystem::path codex_home();

// home/"sessions".
std::filesystem::path sessions_dir();

struct FileEntry {
  std::filesystem::path path;  // root/a/b/c/name as listed
  std::chrono::system_clock::time_point mtime;
};

// The "rollout-*.jsonl" entries exactly four levels below `root`, newest
// modification first (stable). Reads folder listings and one lstat per file.
std::vector<FileEntry> enumerate_files(const std::filesystem::path& root);

// The (at most 3) newest day folders from the newest two months of the newest
// two years, newest first.
std::vector<std::filesystem::path> recent_day_dirs(const std::filesystem::path& sessions);

// True for "rollout-" + stem + ".jsonl" with a valid UTF-8 name.
bool is_rollout_name(std::string_view name);
// The session id at the end of a rollout file name: the stem's last five
// "-"-separated parts; none when the name is not a rollout name or the stem is short.
std::optional<std::string> id_from_rollout_name(std::string_view name);

inline constexpr size_t kClipBytes = 12000;
// The text itself when at most 12,000 bytes, else its longest prefix within
// that ending on a character boundary plus "\n… (+N bytes truncated)".
std::string clip_field(std::string_view text);

// The MIME type a generated image's file name implies (ASCII case-insensitive).
std::optional<std::string_view> image_mime(std::string_view name);

// A message's `content` array joined: per element the first string among
// `text`, `input_text`, `output_text`; empty pieces skipped.
std::string join_content_text(const json& content);

// Names that mark a user message as a context block the CLI injected. The
// session list's title check uses only the first five.
inline constexpr std::array<std::string_view, 6> kSyntheticMarkers = {
    "environment_context", "collaboration_mode",       "apps_instructions",
    "skills_instructions", "permissions instructions", "user_instructions",
};
// True when `text`, trimmed, begins with "<" and carries one of the first
// `markers` names above.
bool looks_injected(std::string_view text, size_t markers);
// A context block the CLI injected as a user message, not typed text.
inline bool is_synthetic_user_block(std::string_view text) { return looks_injected(text, 6); }

// Unicode white space removed at both ends / at the end (valid UTF-8 input).
std::string_view trim_ws(std::string_view text);
std::string_view trim_end_ws(std::string_view text);

// Lenient argument reading shared by the reading tools: a key whose value has
// the wrong JSON type counts as absent (texts: tools::handlers::opt_string).
// Only a non-negative integer that fits in 64 bits counts.
std::optional<uint64_t> count_arg(const json& args, std::string_view key);

// Reads lines through an 8 KiB buffer, the way the store's line readers do.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Got { Line, End, Error };
  // Appends one line to `out`, line feed included, but stops after `cap`
  // bytes. End: nothing left; Error: the read failed.
  Got read_line(std::string& out, size_t cap = SIZE_MAX);

 private:
  int fd_;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
};

// The real path of `p` (every link, "." and ".." resolved), or the errno.
std::expected<std::filesystem::path, int> real_path(const std::filesystem::path& p);
// True when `inner` lies below `outer`, compared component by component.
bool is_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Opens a store file for reading without blocking on it: only a regular file
// opens, a FIFO, device or folder fails like an unreadable file. A final link
// is followed only when `follow_link` says so. The descriptor or the errno.
std::expected<util::Fd, int> open_store_file(const std::filesystem::path& p, bool follow_link);
// Tests: when set, called with each store file's path before it is opened,
// where a slow disk or a swap of the file would fall.
std::function<void(const std::filesystem::path&)>& before_open();
// The system's text for an errno of open_store_file.
std::string open_error_text(int err);

// The rollout file `listed` names, when its real path lies inside the real
// sessions folder `root` as rollout_path requires; none when it is outside
// (or `root` is unknown), the errno when it cannot be resolved.
std::expected<std::optional<std::filesystem::path>, int> rollout_inside(
    const std::filesystem::path& listed, const std::optional<std::filesystem::path>& root);

}  // namespace codex_service
