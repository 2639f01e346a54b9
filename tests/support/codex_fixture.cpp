#include "support/codex_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "support/support.h"

namespace testsupport::codex {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

Clock::time_point unix_time(int64_t seconds, int64_t nanos) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

void set_mtime(const fs::path& p, Clock::time_point t, bool no_follow) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000, rem = ns % 1'000'000'000;
  if (rem < 0) rem += 1'000'000'000, --sec;
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), static_cast<long>(rem)}};
  if (utimensat(AT_FDCWD, p.c_str(), times, no_follow ? AT_SYMLINK_NOFOLLOW : 0) != 0)
    throw std::system_error(errno, std::generic_category(), "utimensat " + p.string());
}

std::string meta_line(std::string_view id, std::string_view cwd, std::string_view timestamp, std::string_view provider,
                      std::optional<std::string_view> branch) {
  ordered_json payload = {{"id", id},
                          {"timestamp", timestamp},
                          {"cwd", cwd},
                          {"originator", "codex_cli_rs"},
                          {"cli_version", "0.36.0"},
                          {"model_provider", provider}};
  if (branch) payload["git"] = {{"commit_hash", "3f2a9c1"}, {"branch", *branch}};
  ordered_json line = {{"timestamp", timestamp}, {"type", "session_meta"}, {"payload", payload}};
  return line.dump();
}

std::string message_line(std::string_view role, std::string_view text) {
  const char* key = role == "user" ? "input_text" : "output_text";
  ordered_json line = {
      {"timestamp", "2025-06-01T10:00:00.000Z"},
      {"type", "response_item"},
      {"payload", {{"type", "message"}, {"role", role}, {"content", {{{"type", key}, {"text", text}}}}}}};
  return line.dump();
}

std::string tool_call_line(std::string_view name, const nlohmann::json& arguments, std::string_view type) {
  ordered_json line = {{"type", "response_item"},
                       {"payload", {{"type", type}, {"name", name}, {"arguments", arguments}, {"call_id", "call_1"}}}};
  return line.dump();
}

std::string tool_output_line(const nlohmann::json& output, std::string_view type) {
  ordered_json line = {{"type", "response_item"},
                       {"payload", {{"type", type}, {"call_id", "call_1"}, {"output", output}}}};
  return line.dump();
}

std::string index_row(std::string_view id, std::optional<std::string_view> name) {
  ordered_json row = {{"id", id}, {"thread_name", nullptr}, {"updated_at", "2025-06-02T10:00:00Z"}};
  if (name) row["thread_name"] = *name;
  return row.dump();
}

std::string stem_for(std::string_view date, std::string_view time, std::string_view id) {
  return std::string(date) + "T" + std::string(time) + "-" + std::string(id);
}

std::string tiny_png() {
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
      0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(kPng), sizeof kPng);
}

fs::path Store::add_rollout(std::string_view day, std::string_view stem, const std::vector<std::string>& lines,
                            Clock::time_point mtime) const {
  std::string bytes;
  for (const auto& l : lines) bytes += l + "\n";
  return add_rollout_bytes(day, stem, bytes, mtime);
}

fs::path Store::add_rollout_bytes(std::string_view day, std::string_view stem, std::string_view bytes,
                                  Clock::time_point mtime) const {
  fs::path p = sessions() / day / ("rollout-" + std::string(stem) + ".jsonl");
  write_file(p, bytes);
  set_mtime(p, mtime);
  return p;
}

void Store::append_index(const std::vector<std::string>& lines) const {
  fs::path p = home / "session_index.jsonl";
  std::string text = fs::exists(p) ? read_file(p) : std::string();
  for (const auto& l : lines) text += l + "\n";
  write_file(p, text);
}

void Store::write_auth(std::string_view content) const { write_file(home / "auth.json", content); }

fs::path Store::add_image(std::string_view session_id, std::string_view name, std::string_view bytes,
                          Clock::time_point mtime) const {
  fs::path p = home / "generated_images" / session_id / name;
  write_file(p, bytes);
  set_mtime(p, mtime);
  return p;
}

SampleStore write_sample_store(const fs::path& home) {
  SampleStore s{Store{home}, {}, {}};
  const Store& st = s.store;
  const int64_t base = 1748772000;  // 2025-06-01T10:00:00Z
  std::string proj = (home / "work" / "proj").string();
  std::string proj2 = (home / "work" / "project2").string();
  fs::create_directories(proj);
  fs::create_directories(proj2);

  // Newest: typed user text after an injected block, tool traffic, a broken line.
  {
    SampleSession x{"019e2b1c-5a10-7c33-9f21-4d5e6f708192",
                    {},
                    "Fix the flaky parser test",
                    proj,
                    unix_time(base + 2 * 86400, 500)};
    x.path = st.add_rollout(
        "2025/06/02", stem_for("2025-06-02", "09-00-00", x.id),
        {meta_line(x.id, proj, "2025-06-02T09:00:00.120Z", "openai", "main"),
         message_line("user", "<environment_context>\n  <cwd>" + proj + "</cwd>\n</environment_context>"),
         message_line("user", "  Fix the flaky parser test\n"),
         message_line("assistant", "Looking at the parser tests now."),
         tool_call_line("shell", nlohmann::json::object({{"workdir", proj}, {"command", {"rg", "flaky"}}})),
         tool_output_line("tests/parser_test.cpp:12: flaky"),
         R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[)",
         message_line("assistant", "Fixed: the test relied on map order.")},
        x.mtime);
    st.add_image(x.id, "a.png", tiny_png(), unix_time(base + 2 * 86400 + 10));
    st.add_image(x.id, "b.JPG", std::string("\xff\xd8\xff\xe0 not really a jpeg"), unix_time(base + 2 * 86400 + 20));
    st.add_image(x.id, "notes.txt", "not an image", unix_time(base + 2 * 86400 + 30));
    s.listed.push_back(std::move(x));
  }
  // Named by the index; no git information.
  {
    SampleSession x{
        "019e2a00-1111-7222-8333-944455566677", {}, "Release checklist", proj2, unix_time(base + 2 * 86400 - 3600)};
    x.path = st.add_rollout("2025/06/02", stem_for("2025-06-02", "08-00-00", x.id),
                            {meta_line(x.id, proj2, "2025-06-02T08:00:00.000Z", "azure"),
                             message_line("user", "cut the release"), message_line("assistant", "Done.")},
                            x.mtime);
    s.listed.push_back(std::move(x));
  }
  // Only injected blocks; its folder is gone: fallback title.
  {
    std::string gone = "/nonexistent/vornik-fixture/gone";
    SampleSession x{
        "019d0000-aaaa-7bbb-8ccc-dddddddddddd", {}, "gone \u00B7 2025-06-01", gone, unix_time(base + 86400)};
    x.path = st.add_rollout("2025/06/01", stem_for("2025-06-01", "08-00-00", x.id),
                            {meta_line(x.id, gone, "2025-06-01T08:00:00Z", "openai", "feature/login"),
                             message_line("user", "<environment_context><cwd>/x</cwd></environment_context>"),
                             message_line("user", "<permissions instructions>sandboxed</permissions instructions>"),
                             message_line("developer", "You are Codex."), message_line("assistant", "hi")},
                            x.mtime);
    s.listed.push_back(std::move(x));
  }
  // Older, a Chinese title and one huge tool output.
  {
    SampleSession x{
        "019c0000-0000-7000-8000-000000000003", {}, "修复登录页面的样式问题，并补充单元测试", proj, unix_time(base)};
    x.path = st.add_rollout("2025/05/31", stem_for("2025-05-31", "10-00-00", x.id),
                            {meta_line(x.id, proj, "2025-05-31T10:00:00Z", "openai", "main"),
                             message_line("user", "修复登录页面的样式问题，并补充单元测试"),
                             tool_call_line("shell", nlohmann::json::object({{"command", {"cat", "big.log"}}})),
                             tool_output_line(std::string(100000, 'x')), message_line("assistant", "完成。")},
                            x.mtime);
    s.listed.push_back(std::move(x));
  }
  // Header line over 64 KiB: never listed.
  {
    SampleSession x{"019b0000-0000-7000-8000-000000000004", {}, "", proj, unix_time(base - 86400)};
    nlohmann::ordered_json header = {
        {"type", "session_meta"},
        {"payload", {{"id", x.id}, {"cwd", proj}, {"instructions", std::string(70000, 'i')}}}};
    x.path = st.add_rollout("2025/05/30", stem_for("2025-05-30", "10-00-00", x.id),
                            {header.dump(), message_line("user", "hello")}, x.mtime);
    s.unlisted = std::move(x);
  }

  st.append_index({index_row(s.listed[1].id, "Old name"), index_row(s.listed[1].id, "Release checklist"),
                   index_row(s.listed[1].id, std::nullopt), index_row(s.listed[0].id, ""), "not json",
                   "{\"id\":\"\xff\xfe\",\"thread_name\":\"x\"}", index_row(s.listed[2].id, "Never read")});
  st.write_auth(R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"x","access_token":"y"}})");
  return s;
}

nlohmann::json answer_of(const tools::ToolResult& r) {
  EXPECT_TRUE(r.has_value()) << r.error().debug();
  return r.value_or(nlohmann::json());
}

std::string refusal_of(const tools::ToolResult& r) { return r ? "ok: " + r->dump() : r.error().debug(); }

}  // namespace testsupport::codex

namespace testsupport {

ScopedEnv::ScopedEnv(std::string n, std::optional<std::string> value) : name(std::move(n)) {
  if (const char* v = std::getenv(name.c_str())) old = v;
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old)
    ::setenv(name.c_str(), old->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

}  // namespace testsupport
