#include "codex_probe.h"

namespace codex_probe {

nlohmann::ordered_json to_json(const CodexStatus& s) {
  nlohmann::ordered_json j;
  j["installed"] = s.installed;
  if (s.version) j["version"] = *s.version;
  j["codex_home"] = s.codex_home;
  j["session_count"] = s.session_count;
  j["logged_in"] = s.logged_in;
  return j;
}

CodexStatus detect() { return {}; }

}  // namespace codex_probe
