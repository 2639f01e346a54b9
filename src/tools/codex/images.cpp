// codex_read_generated_images: a session's newest images as Base64, under a
// count and a byte budget, returned oldest first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "codex_service/store.h"
#include "tools/codex/readers.h"
#include "tools/core/sandbox.h"
#include "tools/handlers/args.h"
#include "util/base64.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/text.h"

namespace tools::codex {

// The session store's helpers, by their short names.
using codex_service::codex_home;
using codex_service::count_arg;
using codex_service::image_mime;

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDefaultMaxImages = 8, kMaxImages = 20;
constexpr uint64_t kDefaultBudget = 24ull << 20;

struct Candidate {
  std::string name;
  uint64_t mtime_ms;
  uint64_t size;
};

// The session's folder "generated_images"/<session_id>, or null. Both are
// opened beneath the Codex home and never through a link, so neither an
// images folder nor a session folder that links out of the store (or is
// swapped for such a link) is read; the images in it are then opened
// relative to it, never through a link either.
util::Dir open_session_folder(const std::string& session_id) {
  const fs::path home = codex_home();
  util::Fd root(::open(home.empty() ? "." : home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return {};
  auto fd = tools::sandbox::open_beneath(root.get(), "generated_images/" + session_id, O_RDONLY | O_DIRECTORY);
  if (!fd) return {};
  auto dir = util::open_dir(std::move(*fd));
  return dir ? std::move(*dir) : util::Dir();
}

}  // namespace

tools::ToolResult read_generated_images(const json& args) {
  auto session_id = tools::handlers::opt_string(args, "session_id");
  if (!session_id || session_id->empty()) return tools::invalid_args("read_generated_images requires session_id");
  // A NUL would end the joined path early, so it is refused with the separators.
  if (session_id->find('/') != std::string::npos || session_id->find('\0') != std::string::npos || *session_id == "." ||
      *session_id == "..")
    return tools::invalid_args("session_id must be a single folder name: " + util::quoted(*session_id));
  uint64_t since_ms = count_arg(args, "since_ms").value_or(0);
  uint64_t max_images = std::clamp<uint64_t>(count_arg(args, "max_images").value_or(kDefaultMaxImages), 1, kMaxImages);
  uint64_t budget = count_arg(args, "max_total_bytes").value_or(kDefaultBudget);

  json result = json::object();
  result["images"] = json::array();
  result["truncated"] = false;

  util::Dir dir = open_session_folder(*session_id);
  if (!dir) return result;

  std::vector<Candidate> candidates;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (!util::is_valid_utf8(name) || !image_mime(name)) continue;
    struct stat st;
    if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec < 0) continue;
    uint64_t ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    if (ms <= since_ms) continue;
    candidates.push_back({std::string(name), ms, static_cast<uint64_t>(st.st_size)});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime_ms > b.mtime_ms; });

  // Only the newest `max_images` are considered; one passed over for the
  // budget is not replaced by an older one.
  std::vector<json> images;
  for (size_t i = 0; i < candidates.size() && i < max_images; ++i) {
    const Candidate& c = candidates[i];
    if (c.size > budget) continue;
    // Not through a link, and never blocking on a FIFO swapped in since the listing.
    auto bytes = util::read_file_or_errno(c.name, {.dir_fd = dir.fd()});
    if (!bytes) continue;
    budget -= std::min<uint64_t>(budget, bytes->size());
    json img = json::object();
    img["name"] = c.name;
    img["mime"] = std::string(*image_mime(c.name));
    img["size"] = c.size;
    img["mtime_ms"] = c.mtime_ms;
    img["content_b64"] = util::base64::encode(*bytes);
    images.push_back(std::move(img));
  }
  std::stable_sort(images.begin(), images.end(), [](const json& a, const json& b) {
    return a["mtime_ms"].get<uint64_t>() < b["mtime_ms"].get<uint64_t>();
  });
  result["truncated"] = images.size() < candidates.size();
  for (auto& img : images) result["images"].push_back(std::move(img));
  return result;
}

}  // namespace tools::codex
