// Builds Codex CLI session stores on disk for tests: rollout files in dated
// folders, the name index, "auth.json" and generated images, each with an
// explicit modification time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/types.h"

namespace testsupport::codex {

using Clock = std::chrono::system_clock;

// A point in time given in Unix seconds (plus nanoseconds).
Clock::time_point unix_time(int64_t seconds, int64_t nanos = 0);
// Sets the modification time of `p` (of a symbolic link itself when `no_follow`).
void set_mtime(const std::filesystem::path& p, Clock::time_point t, bool no_follow = false);

// One rollout line each (no line feed).
std::string meta_line(std::string_view id, std::string_view cwd, std::string_view timestamp,
                      std::string_view provider = "openai", std::optional<std::string_view> branch = std::nullopt);
// A "message" item; user text goes under `input_text`, anything else under `output_text`.
std::string message_line(std::string_view role, std::string_view text);
std::string tool_call_line(std::string_view name, const nlohmann::json& arguments,
                           std::string_view type = "function_call");
std::string tool_output_line(const nlohmann::json& output, std::string_view type = "function_call_output");
// A session_index.jsonl row; a nullopt name is written as null.
std::string index_row(std::string_view id, std::optional<std::string_view> name);

// The file-name stem the CLI uses: "<date>T<hh-mm-ss>-<id>".
std::string stem_for(std::string_view date, std::string_view time, std::string_view id);

// A 1x1 PNG.
std::string tiny_png();

// A reader's answer; an error fails the calling test and gives null.
nlohmann::json answer_of(const tools::ToolResult& r);
// "ok: <answer>" or the error with its context, for tests of refusals.
std::string refusal_of(const tools::ToolResult& r);

// Writes pieces of a store under `home` (the CODEX_HOME of the test).
struct Store {
  std::filesystem::path home;

  std::filesystem::path sessions() const { return home / "sessions"; }
  // sessions/<day>/rollout-<stem>.jsonl (day like "2025/06/01") holding
  // `lines`, each ended by a line feed.
  std::filesystem::path add_rollout(std::string_view day, std::string_view stem, const std::vector<std::string>& lines,
                                    Clock::time_point mtime) const;
  // The same with the file's bytes given whole.
  std::filesystem::path add_rollout_bytes(std::string_view day, std::string_view stem, std::string_view bytes,
                                          Clock::time_point mtime) const;
  // Appends `lines` (each ended by a line feed) to session_index.jsonl.
  void append_index(const std::vector<std::string>& lines) const;
  void write_auth(std::string_view content) const;
  // generated_images/<session_id>/<name>.
  std::filesystem::path add_image(std::string_view session_id, std::string_view name, std::string_view bytes,
                                  Clock::time_point mtime) const;
};

struct SampleSession {
  std::string id;
  std::filesystem::path path;  // the rollout file
  std::string title;           // as the session list shows it
  std::string cwd;
  Clock::time_point mtime;
};

// A small realistic store over four days:
// - `listed`, newest first: a session titled from its first typed user text
//   after an injected block (with tool calls, a broken line and images); one
//   named by the index (later rows win, a null row changes nothing); one with
//   only injected blocks whose cwd is gone (fallback title); an older one with
//   a Chinese title and a 100,000-byte tool output;
// - `unlisted`: a session whose header line is over 64 KiB;
// - the index also holds an empty name, a line that is not JSON, and after a
//   line that is not UTF-8 a row that must never be read;
// - "auth.json", and images for listed[0]: "a.png", "b.JPG", "notes.txt".
struct SampleStore {
  Store store;
  std::vector<SampleSession> listed;
  SampleSession unlisted;
};
SampleStore write_sample_store(const std::filesystem::path& home);

}  // namespace testsupport::codex

namespace testsupport {

// Sets (or, with nullopt, unsets) an environment variable for the scope.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

}  // namespace testsupport
