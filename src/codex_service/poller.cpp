#include "codex_service/poller.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "codex_service/store.h"
#include "util/fd.h"

namespace codex_service {

std::vector<std::string> poll_changed_rollouts(RolloutBaseline& baseline) {
  return poll_changed_rollouts(baseline, sessions_dir());
}

std::vector<std::string> poll_changed_rollouts(RolloutBaseline& baseline, const std::filesystem::path& sessions) {
  const bool first = baseline.empty();
  std::vector<std::string> changed;
  for (const auto& day : recent_day_dirs(sessions)) {
    util::Dir d(::opendir(day.c_str()));
    if (!d) continue;
    while (dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (!is_rollout_name(name)) continue;
      struct stat st;
      if (::fstatat(d.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      auto id = id_from_rollout_name(name);
      if (!id) continue;
      RolloutState now{
          static_cast<uint64_t>(st.st_size),
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)))};
      auto it = baseline.find(*id);
      if (it != baseline.end() && it->second.size == now.size && it->second.mtime == now.mtime) continue;
      if (!first) changed.push_back(*id);
      baseline.insert_or_assign(std::move(*id), now);
    }
  }
  if (first && baseline.empty()) baseline.emplace(std::string(kBaselinePlaceholder), RolloutState{});
  return changed;
}

}  // namespace codex_service
