#include "codex_service/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/error.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/text.h"

namespace codex_service {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMissingHome = "/tmp/.codex-missing-home";

// The next entry of `dir` other than "." and "..", or null at the end (or on an error).
dirent* next_entry(const util::Dir& dir) {
  while (dirent* e = readdir(dir.get())) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    return e;
  }
  return nullptr;
}

// Entry names of a folder; nothing when it cannot be listed.
std::vector<std::string> list_names(const fs::path& p) {
  std::vector<std::string> out;
  util::Dir dir(opendir(p.c_str()));
  if (!dir) return out;
  while (dirent* e = next_entry(dir)) out.emplace_back(e->d_name);
  return out;
}

// Names of the sub-folders (a link to a folder counts), greatest first, byte-wise.
std::vector<std::string> subdirs_newest_first(const fs::path& p) {
  std::vector<std::string> out;
  util::Dir dir(opendir(p.c_str()));
  if (!dir) return out;
  while (dirent* e = next_entry(dir)) {
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = fstatat(dir.fd(), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) out.emplace_back(e->d_name);
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

std::chrono::system_clock::time_point to_time(const timespec& ts) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

std::optional<std::string> valid_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::expected<fs::path, int> real_path(const fs::path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::unexpected(errno);
  fs::path out(r);
  std::free(r);
  return out;
}

bool is_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin(), o = outer.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator of "/"-ended paths
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

std::expected<util::Fd, int> open_store_file(const fs::path& p, bool follow_link) {
  if (const auto& hook = before_open()) hook(p);
  return util::open_regular(p, {.follow_link = follow_link});
}

std::function<void(const fs::path&)>& before_open() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

std::string open_error_text(int err) {
  return err == EINVAL ? std::string("not a regular file") : util::os_error_text(err);
}

std::expected<std::optional<fs::path>, int> rollout_inside(const fs::path& listed,
                                                           const std::optional<fs::path>& root) {
  auto real = real_path(listed);
  if (!real) return std::unexpected(real.error());
  if (!root || !is_inside(*real, *root)) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(*real));
}

fs::path codex_home() {
  if (auto v = valid_env("CODEX_HOME")) return fs::path(*v);
  if (auto h = valid_env("HOME")) return fs::path(*h) / ".codex";
  return fs::path(kMissingHome);
}

fs::path sessions_dir() { return codex_home() / "sessions"; }

bool is_rollout_name(std::string_view name) {
  return name.starts_with("rollout-") && name.ends_with(".jsonl") && util::is_valid_utf8(name);
}

std::optional<std::string> id_from_rollout_name(std::string_view name) {
  constexpr std::string_view kPrefix = "rollout-", kSuffix = ".jsonl";
  if (name.size() < kPrefix.size() + kSuffix.size() || !is_rollout_name(name)) return std::nullopt;
  std::string_view stem = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // The last five "-"-separated parts: everything after the fifth "-" from the end.
  int dashes = 0;
  for (size_t i = stem.size(); i-- > 0;)
    if (stem[i] == '-' && ++dashes == 5) return std::string(stem.substr(i + 1));
  if (dashes == 4) return std::string(stem);
  return std::nullopt;
}

std::vector<FileEntry> enumerate_files(const fs::path& root) {
  // Paths are built as text: a path object per level would parse every prefix again.
  auto join = [](const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
  };
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> found;
  for (const auto& a : list_names(root)) {
    std::string pa = join(root.native(), a);
    for (const auto& b : list_names(pa)) {
      std::string pb = join(pa, b);
      for (const auto& c : list_names(pb)) {
        std::string pc = join(pb, c);
        util::Dir day(opendir(pc.c_str()));
        if (!day) continue;
        while (dirent* e = next_entry(day)) {
          if (!is_rollout_name(e->d_name)) continue;
          struct stat st;
          auto mtime = std::chrono::system_clock::time_point();
          if (fstatat(day.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) mtime = to_time(st.st_mtim);
          found.emplace_back(join(pc, e->d_name), mtime);
        }
      }
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  std::vector<FileEntry> out;
  out.reserve(found.size());
  for (auto& [path, mtime] : found) out.push_back({fs::path(std::move(path)), mtime});
  return out;
}

std::vector<fs::path> recent_day_dirs(const fs::path& sessions) {
  constexpr size_t kYears = 2, kMonths = 2, kDays = 3;
  std::vector<fs::path> out;
  auto years = subdirs_newest_first(sessions);
  for (size_t y = 0; y < years.size() && y < kYears; ++y) {
    fs::path py = sessions / years[y];
    auto months = subdirs_newest_first(py);
    for (size_t m = 0; m < months.size() && m < kMonths; ++m) {
      fs::path pm = py / months[m];
      for (const auto& d : subdirs_newest_first(pm)) {
        out.push_back(pm / d);
        if (out.size() >= kDays) return out;
      }
    }
  }
  return out;
}

std::string clip_field(std::string_view text) {
  if (text.size() <= kClipBytes) return std::string(text);
  size_t cut = kClipBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\n\u2026 (+";
  out += std::to_string(text.size() - cut);
  out += " bytes truncated)";
  return out;
}

std::optional<std::string_view> image_mime(std::string_view name) {
  if (name.size() < 4) return std::nullopt;
  std::string lower(name);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}, {".gif", "image/gif"},
  };
  for (const auto& [ending, mime] : kTypes)
    if (lower.ends_with(ending)) return mime;
  return std::nullopt;
}

std::string join_content_text(const json& content) {
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& el : content) {
    if (!el.is_object()) continue;
    for (const char* key : {"text", "input_text", "output_text"}) {
      auto it = el.find(key);
      if (it != el.end() && it->is_string()) {
        out += it->get_ref<const std::string&>();
        break;
      }
    }
  }
  return out;
}

bool looks_injected(std::string_view text, size_t markers) {
  std::string_view t = trim_ws(text);
  if (t.empty() || t.front() != '<') return false;
  for (size_t i = 0; i < markers && i < kSyntheticMarkers.size(); ++i)
    if (t.find(kSyntheticMarkers[i]) != std::string_view::npos) return true;
  return false;
}

std::string_view trim_end_ws(std::string_view text) {
  auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t end = static_cast<int32_t>(text.size());
  while (end > 0) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return text.substr(0, static_cast<size_t>(end));
}

std::string_view trim_ws(std::string_view text) {
  auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size()), start = 0;
  while (start < n) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = i;
  }
  return trim_end_ws(text.substr(static_cast<size_t>(start)));
}

std::optional<uint64_t> count_arg(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

LineReader::Got LineReader::read_line(std::string& out, size_t cap) {
  size_t taken = 0;
  while (taken < cap) {
    if (pos_ == len_) {
      auto n = util::read_full(fd_, buf_);
      if (!n) return Got::Error;
      if (*n == 0) break;
      pos_ = 0;
      len_ = *n;
    }
    size_t avail = std::min(len_ - pos_, cap - taken);
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', avail);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    out.append(start, take);
    pos_ += take;
    taken += take;
    if (nl) return Got::Line;
  }
  return taken > 0 ? Got::Line : Got::End;
}

}  // namespace codex_service
