// Finds the Codex CLI and reports its status. Every call probes afresh; nothing
// is cached and no log lines are written.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace codex_service {

struct CodexStatus {
  bool installed = false;
  std::optional<std::string> version;  // present exactly when installed; left out of JSON when absent
  std::string codex_home;
  uint64_t session_count = 0;
  bool logged_in = false;
};

// The record in its declared key order (frames).
nlohmann::ordered_json to_json(const CodexStatus& s);
// The record as a result value: keys sorted (codex_detect).
nlohmann::json to_value(const CodexStatus& s);

// What the probe does, shrinkable and replaceable by tests.
struct Settings {
  std::chrono::milliseconds probe_limit{3000};  // per candidate, then its process group is killed
  // None: the candidate list of the Mac (`candidates`), built afresh per resolution.
  std::optional<std::vector<std::string>> candidates;
};
Settings& settings();

// The binaries tried, in order: the bare "codex" (found on PATH), the per-user
// install folders under `home` (plain concatenation, only when HOME is usable),
// then the system-wide ones.
std::vector<std::string> candidates(const std::optional<std::string>& home);

// The first word of `output` that, without its leading "v"s, starts with an
// ASCII digit and contains a "."; none when no word does.
std::optional<std::string> parse_semver(std::string_view output);

// (major, minor, patch) for choosing among candidates: leading "v"s and
// everything from the first "-" dropped; unreadable pieces count 0.
using VersionKey = std::array<uint64_t, 3>;
VersionKey version_key(std::string_view version);

// Runs `path --version` in a process group of its own for at most
// settings().probe_limit; at the limit the group is killed and reaped. Only a
// clean exit 0 with a version word answers.
std::optional<std::string> try_version_at(const std::string& path);

struct Resolved {
  std::string path;  // exactly as listed ("codex" for the PATH lookup)
  std::string version;
};
// Probes the candidates one after another; a later one replaces the choice
// only with a strictly greater version key. Blocks (up to the limit per candidate).
std::optional<Resolved> resolve_codex();

// The status of the Codex home folder (session files, login) and the CLI.
// Never fails. Blocks its caller while the candidates are probed.
CodexStatus detect();

// The same two on the blocking pool, so an awaiting task leaves its worker
// thread free for others meanwhile.
boost::asio::awaitable<CodexStatus> detect_async();
boost::asio::awaitable<std::optional<Resolved>> resolve_codex_async();

}  // namespace codex_service
