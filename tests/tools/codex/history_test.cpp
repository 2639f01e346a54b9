#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "codex_service/store.h"
#include "support/codex_fixture.h"
#include "support/link_swapper.h"
#include "support/support.h"
#include "tools/codex/readers.h"
#include "tools/tool_call.h"
#include "util/fd.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using namespace testsupport::codex;

json history(const json& args) { return answer_of(tools::codex::read_history(args)); }
std::string history_error(const json& args) { return refusal_of(tools::codex::read_history(args)); }

json msg(const std::string& role, const std::string& text) {
  return {{"kind", "message"}, {"role", role}, {"text", text}};
}

// A rollout holding "OUTSIDE-SECRET" outside the store (in `elsewhere`),
// linked into the store as sessions/<day>/rollout-<stem>.jsonl; the link.
fs::path link_outside_rollout(const Store& st, const fs::path& elsewhere, std::string_view day, std::string_view stem,
                              std::string_view id) {
  const std::string name = "rollout-" + std::string(stem) + ".jsonl";
  testsupport::write_file(elsewhere / name, meta_line(id, "/outside-cwd", "2025-06-02T00:00:00Z") + "\n" +
                                                message_line("user", "OUTSIDE-SECRET") + "\n");
  const fs::path link = st.sessions() / day / name;
  fs::create_directories(link.parent_path());
  fs::create_symlink(elsewhere / name, link);
  return link;
}

TEST(CodexHistory, SampleSessionBySessionIdAndByPath) {
  TempDir t;
  auto s = write_sample_store(t.path);
  ScopedEnv env("CODEX_HOME", t.path.string());
  const auto& x = s.listed[0];
  json want_items = json::array({msg("user", "Fix the flaky parser test"),
                                 msg("assistant", "Looking at the parser tests now."),
                                 {{"kind", "tool_call"},
                                  {"name", "shell"},
                                  {"arguments", R"({"command":["rg","flaky"],"workdir":")" + x.cwd + R"("})"}},
                                 {{"kind", "tool_output"}, {"output", "tests/parser_test.cpp:12: flaky"}},
                                 msg("assistant", "Fixed: the test relied on map order.")});
  EXPECT_EQ(history({{"session_id", x.id}}), json({{"session_id", x.id}, {"items", want_items}, {"truncated", false}}));
  // By path: the id comes from the header; a given session_id wins as given.
  EXPECT_EQ(history({{"rollout_path", x.path.string()}}),
            json({{"session_id", x.id}, {"items", want_items}, {"truncated", false}}));
  EXPECT_EQ(history({{"rollout_path", x.path.string()}, {"session_id", "mine"}})["session_id"], "mine");
  EXPECT_EQ(history({{"rollout_path", x.path.string()}, {"session_id", ""}})["session_id"], x.id);
  // Through a "." and a link inside the store the path still resolves inside it.
  fs::create_symlink(x.path, x.path.parent_path() / "alias.jsonl");
  EXPECT_EQ(history({{"rollout_path", (x.path.parent_path() / "." / "alias.jsonl").string()}})["items"], want_items);

  // A part of several file names picks the most recently modified.
  EXPECT_EQ(history({{"session_id", "019e2"}})["items"], want_items);
  EXPECT_EQ(history({{"session_id", "2025-05-31"}})["items"][0], msg("user", s.listed[3].title));
  // No match: that id, nothing else.
  EXPECT_EQ(util::dump(history({{"session_id", "nope"}})), R"({"items":[],"session_id":"nope","truncated":false})");

  // The huge tool output comes back clipped; the oversize header's id is not read.
  json old = history({{"rollout_path", s.listed[3].path.string()}});
  EXPECT_EQ(old["items"][2]["output"], std::string(12000, 'x') + "\n\u2026 (+88000 bytes truncated)");
  EXPECT_EQ(history({{"rollout_path", s.unlisted.path.string()}})["session_id"], "");
}

TEST(CodexHistory, RefusalsAndFailures) {
  TempDir t;
  auto s = write_sample_store(t.path);
  ScopedEnv env("CODEX_HOME", t.path.string());
  const std::string need =
      R"(Refused { kind: InvalidArgs, message: "read_history requires session_id or rollout_path" })";
  EXPECT_EQ(history_error(json::object()), need);
  EXPECT_EQ(history_error({{"session_id", ""}}), need);
  EXPECT_EQ(history_error({{"session_id", 5}, {"rollout_path", nullptr}}), need);
  EXPECT_EQ(history_error(nullptr), need);

  // Outside the sessions folder, by path components, links and ".." resolved.
  testsupport::write_file(t / "sessions-old/rollout-x.jsonl", meta_line("x", "/", "t") + "\n");
  fs::create_symlink(t / "auth.json", t / "sessions/2025/06/02/rollout-escape.jsonl");
  for (fs::path p :
       {t / "sessions-old/rollout-x.jsonl", t / "sessions/../auth.json", t / "sessions/2025/../../auth.json",
        t / "sessions/2025/06/02/rollout-escape.jsonl", t / "sessions"}) {
    std::string err = history_error({{"rollout_path", p.string()}});
    EXPECT_EQ(err.rfind("Refused { kind: InvalidArgs, message: \"rollout_path is outside the Codex sessions folder", 0),
              0u)
        << err;
  }
  // A path that does not resolve fails as an open failure, with the path as given.
  EXPECT_EQ(history_error({{"rollout_path", (t / "sessions/missing.jsonl").string()}}),
            "Failed(\"open rollout " + (t / "sessions/missing.jsonl").string() +
                ": No such file or directory (os error 2)\")");
  EXPECT_EQ(history_error({{"rollout_path", ""}}), "Failed(\"open rollout : No such file or directory (os error 2)\")");
  // A folder inside the store opens but cannot be read.
  std::string dir = (t / "sessions/2025/06").string();
  EXPECT_EQ(history_error({{"rollout_path", dir}}),
            "Failed(\"read rollout " + dir + ": Is a directory (os error 21)\")");
}

struct Rollout : ::testing::Test {
  TempDir t;
  Store st{t.path};
  ScopedEnv env{"CODEX_HOME", t.path.string()};
  fs::path write(const std::string& bytes) {
    return st.add_rollout_bytes("2025/06/01", "t-a-b-c-d-e", bytes, unix_time(1));
  }
  json read(const std::string& bytes, json args = json::object()) {
    args["rollout_path"] = write(bytes).string();
    return history(args);
  }
  static std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += message_line("user", "m" + std::to_string(i)) + "\n";
    return out;
  }
  static json texts(const json& r) {
    json out = json::array();
    for (const auto& i : r["items"]) out.push_back(i.value("text", ""));
    return out;
  }
  static json range(int from, int to) {
    json out = json::array();
    for (int i = from; i < to; ++i) out.push_back("m" + std::to_string(i));
    return out;
  }
};

TEST_F(Rollout, ItemLimitAndTruncation) {
  std::string header = meta_line("hid", "/", "2025-06-01T00:00:00Z") + "\n";
  json r = read(header + lines(0, 300));
  EXPECT_EQ(texts(r), range(100, 300));
  EXPECT_TRUE(r["truncated"]);
  EXPECT_EQ(r["session_id"], "hid");

  // Exactly max_items items after a header: the header was never walked.
  r = read(header + lines(0, 5), {{"max_items", 5}});
  EXPECT_EQ(texts(r), range(0, 5));
  EXPECT_TRUE(r["truncated"]);
  // Without the header everything was examined.
  r = read(lines(0, 5), {{"max_items", 5}});
  EXPECT_EQ(texts(r), range(0, 5));
  EXPECT_FALSE(r["truncated"]);
  r = read(lines(0, 5), {{"max_items", 6}});
  EXPECT_FALSE(r["truncated"]);
  // Empty pieces count as unwalked too: a blank line before the items.
  r = read("\n" + lines(0, 5), {{"max_items", 5}});
  EXPECT_TRUE(r["truncated"]);

  EXPECT_EQ(texts(read(lines(0, 3), {{"max_items", 0}})), range(2, 3));
  EXPECT_EQ(read(lines(0, 1100), {{"max_items", 5000}})["items"].size(), 1000u);
  for (json bad : {json(-1), json(2.5), json("3")})
    EXPECT_EQ(read(lines(0, 250), {{"max_items", bad}})["items"].size(), 200u);
}

TEST_F(Rollout, ByteBudget) {
  std::string body = lines(0, 10);
  json r = read(body, {{"max_bytes", 0}});
  EXPECT_EQ(r["items"], json::array());
  EXPECT_TRUE(r["truncated"]);
  r = read("", {{"max_bytes", 0}});
  EXPECT_FALSE(r["truncated"]);
  r = read("");
  EXPECT_EQ(r, json({{"session_id", ""}, {"items", json::array()}, {"truncated", false}}));

  // A last line longer than the budget is never parsed.
  std::string big = message_line("assistant", std::string(5000, 'b'));
  for (std::string tail : {big, big + "\n"}) {
    r = read(lines(0, 3) + tail, {{"max_bytes", 4000}});
    EXPECT_EQ(r["items"], json::array());
    EXPECT_TRUE(r["truncated"]);
  }
  // The budget covers whole lines only: a line starting exactly at the cut is dropped.
  std::string one = message_line("user", "m9") + "\n";
  r = read(body, {{"max_bytes", one.size()}});
  EXPECT_EQ(texts(r), json::array());
  r = read(body, {{"max_bytes", one.size() + 1}});
  EXPECT_EQ(texts(r), range(9, 10));
  EXPECT_TRUE(r["truncated"]);
  r = read(body, {{"max_bytes", body.size()}});
  EXPECT_EQ(texts(r), range(0, 10));
  EXPECT_FALSE(r["truncated"]);
}

TEST_F(Rollout, FlatteningRules) {
  std::string f = R"({"type":"response_item","payload":)";
  std::vector<std::string> in = {
      message_line("system", "sys"),
      message_line("developer", "dev"),
      message_line("user", "<user_instructions>be brief</user_instructions>"),
      message_line("assistant", "<environment_context>kept</environment_context>"),
      message_line("user", " \n "),
      f + R"({"type":"message","role":"user"}})",
      f + R"({"type":"message","role":"user","content":[{"input_text":"a"},{"text":""},{"output_text":"b"}]}})",
      message_line("user", std::string(20000, 'u')),
      f + R"({"type":"function_call","name":"f","arguments":{"b":1,"a":[true,null]}}})",
      f + R"({"type":"custom_tool_call","name":"apply_patch"}})",
      f + R"({"type":"local_shell_call","arguments":null}})",
      f + R"({"type":"function_call","name":7,"arguments":"raw \"text\""}})",
      f + R"({"type":"function_call_output","output":null}})",
      f + R"({"type":"custom_tool_call_output","output":{"z":1,"y":"\u00e9"}}})",
      f + R"({"type":"local_shell_call_output"}})",
      f + R"({"type":"reasoning","summary":[]}})",
      R"({"type":"event_msg","payload":{"type":"message","role":"user","content":[{"text":"no"}]}})",
      R"({"type":"response_item"})",
      R"([1,2])",
      "garbage",
      message_line("assistant", "crlf") + "\r",
  };
  std::string bytes;
  for (const auto& l : in) bytes += l + "\n";
  json r = read(bytes);
  json want = json::array({
      msg("assistant", "<environment_context>kept</environment_context>"),
      msg("user", "ab"),
      msg("user", std::string(12000, 'u') + "\n\u2026 (+8000 bytes truncated)"),
      {{"kind", "tool_call"}, {"name", "f"}, {"arguments", R"({"a":[true,null],"b":1})"}},
      {{"kind", "tool_call"}, {"name", "apply_patch"}},
      {{"kind", "tool_call"}, {"arguments", "null"}},
      {{"kind", "tool_call"}, {"arguments", "raw \"text\""}},
      {{"kind", "tool_output"}, {"output", "null"}},
      {{"kind", "tool_output"}, {"output", "{\"y\":\"\u00e9\",\"z\":1}"}},
      {{"kind", "tool_output"}},
      msg("assistant", "crlf"),
  });
  EXPECT_EQ(r["items"], want);
  EXPECT_FALSE(r["truncated"]);
  EXPECT_EQ(util::dump(r["items"][4]), R"({"kind":"tool_call","name":"apply_patch"})");
}

// Lines longer than a chunk and lines across chunk borders: compare with a
// forward reading of the same file.
TEST_F(Rollout, ChunkBordersMatchAForwardRead) {
  std::string bytes;
  std::vector<std::pair<size_t, std::string>> starts;  // line start, text
  // Ends with small lines so the newest few lie in the last chunk.
  for (int i = 0, small_left = 10; small_left > 0; ++i) {
    if (bytes.size() >= (11u << 20)) --small_left;
    size_t len = i % 97 == 0 && small_left == 10 ? (5u << 20) : 1000 + static_cast<size_t>(i * 7919 % 20000);
    std::string text = "L" + std::to_string(i) + std::string(len, 'a' + i % 26);
    starts.emplace_back(bytes.size(), text);
    bytes += message_line(i % 2 ? "assistant" : "user", text) + "\n";
  }
  fs::path p = write(bytes);
  for (uint64_t budget : {uint64_t(64) << 20, (uint64_t(5) << 20) + 123, uint64_t(9) << 20}) {
    json r = history({{"rollout_path", p.string()}, {"max_items", 1000}, {"max_bytes", budget}});
    // The lines that start after the byte at the cut, or all when the budget covers the file.
    size_t cut = bytes.size() > budget ? bytes.size() - budget : 0;
    json want = json::array();
    for (const auto& [at, text] : starts)
      if (cut == 0 || at > cut) want.push_back(codex_service::clip_field(text));
    EXPECT_EQ(texts(r), want) << budget;
    EXPECT_EQ(r["truncated"], cut > 0) << budget;
  }
  // Few items needed: only the last chunk is read.
  util::Fd fd(::open(p.c_str(), O_RDONLY));
  auto tail = tools::codex::read_rollout_tail(fd.get(), p, 3, 64 << 20);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->items.size(), 3u);
  EXPECT_EQ(tail->bytes_read, 4u << 20);
  EXPECT_TRUE(tail->truncated);
}

}  // namespace

namespace {

// A tool-call line whose `arguments` nests `depth` arrays (the line adds two levels).
std::string deep_call_line(size_t depth) {
  return R"({"type":"response_item","payload":{"type":"function_call","name":"deep","arguments":)" +
         std::string(depth, '[') + std::string(depth, ']') + "}}";
}

}  // namespace

// A rollout line nested 100,000 levels used to overflow the stack when its
// arguments were written back out; now a line deeper than the limit is a line
// that does not parse.
TEST_F(Rollout, LinesNestedTooDeepAreSkipped) {
  const size_t limit = util::kMaxJsonDepth;
  std::string header = meta_line("hid", "/", "2025-06-01T00:00:00Z") + "\n";
  json r =
      read(header + message_line("user", "before") + "\n" + deep_call_line(100000) + "\n" + deep_call_line(limit - 1) +
           "\n" + deep_call_line(limit - 2) + "\n" + message_line("user", "after") + "\n");
  ASSERT_EQ(r["items"].size(), 3u) << r.dump().substr(0, 300);
  EXPECT_EQ(r["items"][0], msg("user", "before"));
  EXPECT_EQ(r["items"][1], json({{"kind", "tool_call"},
                                 {"name", "deep"},
                                 {"arguments", std::string(limit - 2, '[') + std::string(limit - 2, ']')}}));
  EXPECT_EQ(r["items"][2], msg("user", "after"));

  // The line reader on a buffer, as the backwards reader calls it.
  EXPECT_FALSE(tools::codex::read_rollout_line(deep_call_line(limit - 1)));
  EXPECT_TRUE(tools::codex::read_rollout_line(deep_call_line(limit - 2)));
  EXPECT_FALSE(tools::codex::read_rollout_line(deep_call_line(100000)));
  EXPECT_FALSE(tools::codex::read_rollout_line(std::string(1 << 20, '{')));
  EXPECT_FALSE(tools::codex::read_rollout_line(deep_call_line(3).substr(0, 40)));
}

// The session list reads headers, the name index and title lines the same way.
TEST(CodexListDepth, DeepLinesAreLeftOutOfTheList) {
  TempDir t;
  Store st{t.path};
  ScopedEnv env{"CODEX_HOME", t.path.string()};
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  st.add_rollout_bytes("2025/06/01", "a-a-a-a-a", meta_line("a", "/w", "2025-06-01T00:00:00Z") + "\n", unix_time(2));
  // A header deeper than the limit, well within the header's length cap.
  st.add_rollout_bytes(
      "2025/06/01", "b-b-b-b-b",
      R"({"type":"session_meta","payload":{"id":"b","x":)" + std::string(200, '[') + std::string(200, ']') + "}}\n",
      unix_time(1));
  // A title line that deep is skipped; the next user text gives the title.
  st.add_rollout_bytes("2025/06/01", "c-c-c-c-c",
                       meta_line("c", "/w", "2025-06-01T00:00:00Z") + "\n" +
                           R"({"type":"response_item","payload":{"role":"user","content":[{"text":"deep"}],"x":)" +
                           deep + "}}\n" + message_line("user", "shallow") + "\n",
                       unix_time(0));
  testsupport::write_file(t.path / "session_index.jsonl",
                          R"({"id":"a","thread_name":)" + deep + "}\n" + R"({"id":"a","thread_name":"named"})" + "\n");
  auto r = tools::codex::list(json::object());
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_EQ((*r)["sessions"].size(), 2u);
  EXPECT_EQ((*r)["sessions"][0]["thread_name"], "named");
  EXPECT_EQ((*r)["sessions"][1]["thread_name"], "shallow");
}

// A FIFO named like a rollout (and one in place of the name index) and a
// rollout that links to a file outside the store: both tools answer, the
// FIFOs are never waited on, and the outside file is never read.
TEST(CodexStoreFiles, AFifoAndALinkOutOfTheStoreAreNotRead) {
  TempDir t, elsewhere;
  Store st{t.path};
  ScopedEnv env{"CODEX_HOME", t.path.string()};
  st.add_rollout("2025/06/01", "2025-06-01T00-00-00-aaaa-a-a-a-a",
                 {meta_line("aaaa-a-a-a-a", "/w", "2025-06-01T00:00:00Z"), message_line("user", "kept")},
                 unix_time(10));
  const fs::path link =
      link_outside_rollout(st, elsewhere.path, "2025/06/02", "2025-06-02T00-00-00-link-l-l-l-l", "link-l-l-l-l");
  const fs::path fifo = st.sessions() / "2025/06/03/rollout-2025-06-03T00-00-00-fifo-f-f-f-f.jsonl";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path index = t.path / "session_index.jsonl";
  ASSERT_EQ(mkfifo(index.c_str(), 0600), 0);

  // Each call on a thread of its own: should one wait on a FIFO, a writer's
  // open and close hands it an end of file, and the test goes on.
  auto answer = [&](auto call) {
    auto f = std::async(std::launch::async, call);
    if (f.wait_for(testsupport::kWaitLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the call waited on a FIFO";
      while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        for (const fs::path& p : {fifo, index}) {
          int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }
      }
    }
    return f.get();
  };

  auto page = answer([] { return tools::codex::list(json::object()); });
  ASSERT_TRUE(page) << page.error().debug();
  ASSERT_EQ((*page)["sessions"].size(), 1u) << page->dump();
  EXPECT_EQ((*page)["sessions"][0]["thread_name"], "kept");
  EXPECT_EQ(page->dump().find("outside-cwd"), std::string::npos) << page->dump();

  const std::string not_regular = "Failed(\"open rollout " + fifo.string() + ": not a regular file\")";
  EXPECT_EQ(answer([] { return history_error({{"session_id", "fifo-f-f-f-f"}}); }), not_regular);
  EXPECT_EQ(answer([&] { return history_error({{"rollout_path", fifo.string()}}); }), not_regular);
  // Found by id or given by path, the link out of the store is refused alike.
  const std::string by_id = answer([] { return history_error({{"session_id", "link-l-l-l-l"}}); });
  EXPECT_EQ(by_id, "Refused { kind: InvalidArgs, message: \"rollout file is outside the Codex sessions folder: " +
                       link.string() + "\" }");
  const std::string by_path = answer([&] { return history_error({{"rollout_path", link.string()}}); });
  EXPECT_TRUE(by_path.starts_with("Refused { kind: InvalidArgs")) << by_path;
  for (const auto& text : {by_id, by_path}) EXPECT_EQ(text.find("OUTSIDE-SECRET"), std::string::npos) << text;
  // The store's own file is read as ever.
  EXPECT_EQ(answer([] {
              return history({{"session_id", "aaaa-a-a-a-a"}});
            })["items"],
            json::array({msg("user", "kept")}));
}

// Several files carry the id: the newest links out of the store and the next
// is a dangling link. Both are passed over for the older file inside the store;
// with no match inside, the newest one answers.
TEST(CodexStoreFiles, ByIdANewerMatchOutsideTheStoreGivesWayToOneInside) {
  TempDir t, elsewhere;
  Store st{t.path};
  ScopedEnv env{"CODEX_HOME", t.path.string()};
  st.add_rollout("2025/06/01", "2025-06-01T00-00-00-dup0-d-d-d-d",
                 {meta_line("dup0-d-d-d-d", "/w", "2025-06-01T00:00:00Z"), message_line("user", "inside the store")},
                 unix_time(10));
  const fs::path link =
      link_outside_rollout(st, elsewhere.path, "2025/06/02", "2025-06-03T00-00-00-dup0-d-d-d-d", "dup0-d-d-d-d");
  const fs::path dangling = link.parent_path() / "rollout-2025-06-02T00-00-00-dup0-d-d-d-d.jsonl";
  fs::create_symlink(elsewhere / "gone.jsonl", dangling);
  set_mtime(link, unix_time(30), true);
  set_mtime(dangling, unix_time(20), true);

  json r = history({{"session_id", "dup0-d-d-d-d"}});
  EXPECT_EQ(r["items"], json::array({msg("user", "inside the store")})) << r.dump();
  EXPECT_EQ(r.dump().find("OUTSIDE-SECRET"), std::string::npos);

  fs::remove(st.sessions() / "2025/06/01/rollout-2025-06-01T00-00-00-dup0-d-d-d-d.jsonl");
  EXPECT_EQ(history_error({{"session_id", "dup0-d-d-d-d"}}),
            "Refused { kind: InvalidArgs, message: \"rollout file is outside the Codex sessions folder: " +
                link.string() + "\" }");
}

// While the dispatcher reads a session, by id and by path, its day folder
// trades places with a link to an outside folder that holds a rollout of the
// same name: no answer carries the outside text.
TEST(CodexStoreFiles, ADayFolderSwappedForALinkIsNotFollowed) {
  TempDir t, elsewhere;
  Store st{t.path};
  ScopedEnv env{"CODEX_HOME", t.path.string()};
  const fs::path rollout = st.add_rollout(
      "2025/06/01", "2025-06-01T00-00-00-race-r-r-r-r",
      {meta_line("race-r-r-r-r", "/w", "2025-06-01T00:00:00Z"), message_line("user", "INSIDE")}, unix_time(10));
  testsupport::write_file(elsewhere / "day" / rollout.filename(),
                          meta_line("OUTSIDE-SECRET-id", "/w", "2025-06-01T00:00:00Z") + "\n" +
                              message_line("user", "OUTSIDE-SECRET") + "\n");
  fs::create_directory_symlink(elsewhere / "day", elsewhere / "parked");
  const json by_id = {{"session_id", "race-r-r-r-r"}}, by_path = {{"rollout_path", rollout.string()}};
  for (const json& args : {by_id, by_path})
    ASSERT_EQ(tooltest::ok(tooltest::dispatch("codex_read_history", args, "sandboxed", std::nullopt))["items"],
              json::array({msg("user", "INSIDE")}));

  int own = 0, leaked = 0;
  {
    testsupport::NameTrader trader(rollout.parent_path(), elsewhere / "parked");
    for (int i = 0; i < 1000; ++i)
      for (const json& args : {by_id, by_path}) {
        std::string text =
            tooltest::answer_text(tooltest::dispatch("codex_read_history", args, "sandboxed", std::nullopt));
        own += text.find("INSIDE") != std::string::npos;
        leaked += text.find("OUTSIDE-SECRET") != std::string::npos;
      }
    EXPECT_GT(trader.trades(), 0u);
  }
  RecordProperty("reads_with_own_text", own);
  EXPECT_EQ(leaked, 0) << "of 2000 reads while the day folder traded places with a link";
}
