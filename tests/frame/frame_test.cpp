#include "frame/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "build_config.h"
#include "util/json.h"

namespace {

std::string opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "-"; }
template <class N>
std::string opt(const std::optional<N>& n) {
  return n ? std::to_string(*n) : "-";
}

// One line per variant so a table can say what it expects.
std::string summary(const frame::InboundFrame& f) {
  using F = frame::InboundFrame;
  if (auto* p = std::get_if<F::Ping>(&f.v)) return "Ping(" + opt(p->ts) + ")";
  if (auto* p = std::get_if<F::Pong>(&f.v)) return "Pong(" + opt(p->ts) + ")";
  if (auto* c = std::get_if<F::ToolCall>(&f.v)) {
    return "ToolCall(" + c->request_id + "," + c->thread_id + "," + c->tool + "," + c->args.dump() + "," +
           opt(c->permission_mode) + "," + opt(c->workspace_root) + "," + opt(c->timeout_ms) + ")";
  }
  if (auto* g = std::get_if<F::PermissionGrant>(&f.v)) {
    return "PermissionGrant(" + g->request_id + "," + g->scope + "," + g->grant + ")";
  }
  if (auto* u = std::get_if<F::UploadRequest>(&f.v)) {
    std::string paths;
    for (auto& p : u->paths) paths += (paths.empty() ? "" : "|") + p;
    return "UploadRequest(" + u->request_id + ",[" + paths + "]," + opt(u->permission_mode) + "," +
           opt(u->workspace_root) + "," + std::to_string(u->max_total_bytes) + "," + std::to_string(u->max_files) + ")";
  }
  if (auto* x = std::get_if<F::XaiAuthStart>(&f.v)) return "XaiAuthStart(" + x->request_id + ")";
  return "Unknown";
}

std::string nested(int levels, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "[";
  s += inner;
  for (int i = 0; i < levels; ++i) s += "]";
  return s;
}

struct Case {
  std::string text;
  std::string want;  // summary, or "!" followed by a piece of the rejection message
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = frame::read_inbound(c.text);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r.has_value()) << c.text << " read as " << summary(*r);
      EXPECT_NE(r.error().short_text().find(c.want.substr(1)), std::string::npos)
          << c.text << " -> " << r.error().short_text();
    } else {
      ASSERT_TRUE(r.has_value()) << c.text << " -> " << r.error().short_text();
      EXPECT_EQ(summary(*r), c.want) << c.text;
    }
  }
}

const std::string kTc = R"("type":"tool_call","request_id":"r","thread_id":"t","tool":"echo")";

TEST(InboundFrame, EveryVariantInObjectForm) {
  check({
      {R"({"type":"ping"})", "Ping(-)"},
      {R"({"type":"ping","ts":null})", "Ping(-)"},
      {R"({"ts":7,"type":"ping"})", "Ping(7)"},
      {R"({"type":"pong","ts":-5})", "Pong(-5)"},
      {"{" + kTc + "}", "ToolCall(r,t,echo,null,-,-,-)"},
      {"{" + kTc +
           R"(,"args":{"b":[1,{"c":null}],"a":"x"},"permission_mode":"yolo","workspace_root":"/w","timeout_ms":5})",
       R"(ToolCall(r,t,echo,{"a":"x","b":[1,{"c":null}]},"yolo","/w",5))"},
      {"{" + kTc + R"(,"permission_mode":null,"workspace_root":null,"timeout_ms":null})",
       "ToolCall(r,t,echo,null,-,-,-)"},
      {R"({"type":"permission_grant","request_id":"r","scope":"fs_full","grant":"once"})",
       "PermissionGrant(r,fs_full,once)"},
      {R"({"type":"upload_request","request_id":"u","paths":[]})", "UploadRequest(u,[],-,-,52428800,500)"},
      {R"({"type":"upload_request","request_id":"u","paths":["a","b"],"permission_mode":"yolo","workspace_root":"/w","max_total_bytes":1,"max_files":2})",
       R"(UploadRequest(u,[a|b],"yolo","/w",1,2))"},
      {R"({"type":"xai_auth_start","request_id":"x"})", "XaiAuthStart(x)"},
      {R"({"type":"something_new","ts":"x","args":[[[{}]]]})", "Unknown"},
      {R"({"type":"Ping"})", "Unknown"},
      {R"({"type":"ping "})", "Unknown"},
      {R"({"type":""})", "Unknown"},
      {R"({"type":"\u0070\u0069ng"})", "Ping(-)"},
      {" \n\t{\"type\":\"ping\"}\r\n ", "Ping(-)"},
      // Keys the variant does not name are skipped whatever they hold.
      {R"({"type":"ping","extra":{"deep":[1,2,{"x":null}]},"ts":3,"more":1.5})", "Ping(3)"},
  });
}

TEST(InboundFrame, PositionalForm) {
  check({
      {R"(["ping"])", "Ping(-)"},
      {R"(["pong",4])", "Pong(4)"},
      {R"(["ping",1,2])", "!invalid length 2, expected struct variant InboundFrame::Ping with 1 element"},
      {R"(["tool_call","r","t","echo"])", "ToolCall(r,t,echo,null,-,-,-)"},
      {R"(["tool_call","r","t","echo",{"a":1},"yolo",null,1000])", R"(ToolCall(r,t,echo,{"a":1},"yolo",-,1000))"},
      {R"(["tool_call","r","t"])", "!expected struct variant InboundFrame::ToolCall with 7 elements"},
      {R"(["tool_call","r","t","e",null,null,null,1,2])", "!with 7 elements"},
      {R"(["permission_grant","r","s","g"])", "PermissionGrant(r,s,g)"},
      {R"(["permission_grant","r","s"])", "!struct variant InboundFrame::PermissionGrant with 3 elements"},
      {R"(["upload_request","u",["p"]])", "UploadRequest(u,[p],-,-,52428800,500)"},
      {R"(["upload_request","u",[],null,null,null])", "!invalid type: null, expected u64"},
      {R"(["upload_request"])", "!struct variant InboundFrame::UploadRequest with 6 elements"},
      {R"(["xai_auth_start","x"])", "XaiAuthStart(x)"},
      {R"(["xai_auth_start"])", "!struct variant InboundFrame::XaiAuthStart with 1 element"},
      {R"(["whatever"])", "Unknown"},
      {R"(["whatever",1])", "!invalid length"},
      {R"([])", "!invalid length 0"},
      {R"([5])", "!expected variant identifier"},
  });
}

TEST(InboundFrame, FieldTypesPresenceAndIntegerStrictness) {
  check({
      {R"({"type":"ping","ts":"7"})", "!invalid type: string \"7\", expected i64"},
      {R"({"type":"ping","ts":7.5})", "!invalid type: floating point"},
      {R"({"type":"ping","ts":7.0})", "!floating point"},
      {R"({"type":"ping","ts":7e0})", "!floating point"},
      {R"({"type":"ping","ts":true})", "!invalid type: boolean `true`, expected i64"},
      {R"({"type":"ping","ts":9223372036854775807})", "Ping(9223372036854775807)"},
      {R"({"type":"ping","ts":-9223372036854775808})", "Ping(-9223372036854775808)"},
      {R"({"type":"pong","ts":9223372036854775808})", "!invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"pong","ts":-9223372036854775809})", "!floating point"},
      {"{" + kTc + R"(,"timeout_ms":18446744073709551615})", "ToolCall(r,t,echo,null,-,-,18446744073709551615)"},
      {"{" + kTc + R"(,"timeout_ms":18446744073709551616})", "!floating point"},
      {"{" + kTc + R"(,"timeout_ms":-1})", "!invalid value: integer `-1`, expected u64"},
      {"{" + kTc + R"(,"timeout_ms":1000.0})", "!floating point `1000.0`, expected u64"},
      {"{" + kTc + R"(,"timeout_ms":"1000"})", "!invalid type: string \"1000\", expected u64"},
      {"{" + kTc + R"(,"permission_mode":5})", "!invalid type: integer `5`, expected a string"},
      {"{" + kTc + R"(,"workspace_root":[]})", "!invalid type: sequence, expected a string"},
      {R"({"type":"tool_call","thread_id":"t"})", "!missing field `request_id`"},
      {R"({"type":"tool_call","request_id":"r","thread_id":"t"})", "!missing field `tool`"},
      {R"({"type":"tool_call","request_id":null,"thread_id":"t","tool":"x"})",
       "!invalid type: null, expected a string"},
      {R"({"type":"tool_call","request_id":"r","thread_id":{},"tool":"x"})", "!invalid type: map, expected a string"},
      {R"({"type":"permission_grant","request_id":"r","scope":"s"})", "!missing field `grant`"},
      {R"({"type":"upload_request","request_id":"u"})", "!missing field `paths`"},
      {R"({"type":"upload_request","request_id":"u","paths":"a"})", "!invalid type: string \"a\", expected a sequence"},
      {R"({"type":"upload_request","request_id":"u","paths":["a",1]})",
       "!invalid type: integer `1`, expected a string"},
      {R"({"type":"upload_request","request_id":"u","paths":[],"max_files":null})",
       "!invalid type: null, expected u64"},
      {R"({"type":"upload_request","request_id":"u","paths":[],"max_total_bytes":null})", "!expected u64"},
      {R"({"type":"upload_request","request_id":"u","paths":[],"max_files":-1})", "!expected u64"},
      {R"({"type":"xai_auth_start"})", "!missing field `request_id`"},
  });
}

TEST(InboundFrame, ShapeDuplicatesAndSyntax) {
  check({
      {"{}", "!missing field `type`"},
      {R"({"ts":1})", "!missing field `type`"},
      {R"({"type":5})", "!invalid type: integer `5`, expected variant identifier"},
      {R"({"type":null})", "!expected variant identifier"},
      {R"({"type":"ping","type":"ping"})", "!duplicate field `type`"},
      {R"({"type":"nope","type":"ping"})", "!duplicate field `type`"},
      {R"({"type":"ping","ts":1,"ts":2})", "!duplicate field `ts`"},
      {"{" + kTc + R"(,"tool":"again"})", "!duplicate field `tool`"},
      {"{" + kTc + R"(,"args":null,"args":1})", "!duplicate field `args`"},
      {"null", "!invalid type: null, expected internally tagged enum InboundFrame"},
      {"5", "!invalid type: integer `5`, expected internally tagged enum InboundFrame"},
      {R"("ping")", "!expected internally tagged enum InboundFrame"},
      {"", "!parse error"},
      {"   ", "!parse error"},
      {"not json", "!parse error"},
      {R"({"type":"ping"} x)", "!parse error"},
      {R"({"type":"ping"}{})", "!parse error"},
      {R"({"type":"ping",})", "!parse error"},
      {"\xEF\xBB\xBF{\"type\":\"ping\"}", "!expected value"},
      {R"({"type":"ping"} // c)", "!parse error"},
  });
}

// A raw NUL is never JSON. nlohmann's reader would take it for the end of the
// text, and the tool-call shortcut would read a scalar up to it: both refuse.
TEST(InboundFrame, ARawNulAnywhereIsRefusedByBothReaders) {
  using namespace std::string_literals;
  const std::string call = "{" + kTc;
  std::vector<std::string> texts = {
      call + ",\"args\":1\0}"s,
      call + ",\"args\":null\0xx,\"timeout_ms\":5}"s,
      call + ",\"args\":\"a\0b\"}"s,
      call + ",\"args\":{\"a\":1}\0}"s,
      call + "}\0"s,
      call + ",\"timeout_ms\":5\0}"s,
      "{\"type\":\"ping\"}\0garbage"s,
      "{\"type\":\"ping\"}\0"s,
      "\0{\"type\":\"ping\"}"s,
      "[\"ping\"]\0"s,
      "\0"s,
  };
  for (const auto& text : texts) {
    for (auto* read : {&frame::read_inbound, &frame::read_inbound_general}) {
      auto r = read(text);
      ASSERT_FALSE(r.has_value()) << text.size() << " read as " << summary(*r);
      EXPECT_NE(r.error().short_text().find("NUL"), std::string::npos) << r.error().short_text();
    }
  }
}

TEST(InboundFrame, DepthLimit) {
  // The frame is level 1: args may add 126 more levels, not 127.
  std::string ok = "{" + kTc + ",\"args\":" + nested(126) + "}";
  std::string deep = "{" + kTc + ",\"args\":" + nested(127) + "}";
  auto r = frame::read_inbound(ok);
  ASSERT_TRUE(r.has_value()) << r.error().short_text();
  EXPECT_EQ(std::get<frame::InboundFrame::ToolCall>(r->v).args.dump(), nested(126));
  EXPECT_FALSE(frame::read_inbound(deep).has_value());
  // The limit holds for keys that are skipped and for frames of an unknown type.
  EXPECT_TRUE(frame::read_inbound(R"({"type":"ping","x":)" + nested(126) + "}").has_value());
  EXPECT_FALSE(frame::read_inbound(R"({"type":"ping","x":)" + nested(127) + "}").has_value());
  EXPECT_FALSE(frame::read_inbound(R"({"type":"zzz","x":)" + nested(127) + "}").has_value());
  // Far too deep never exhausts the stack.
  EXPECT_FALSE(frame::read_inbound(std::string(1'000'000, '[')).has_value());
}

TEST(InboundFrame, ValueLimit) {
  const size_t kMax = util::kMaxJsonValues;
  // The arguments' array counts as one value, each null as one more, and the
  // four texts beside the arguments one each.
  auto call = [](size_t values) {
    std::string args = "[";
    for (size_t i = 1; i < values; ++i) args += i > 1 ? ",null" : "null";
    return "{" + kTc + ",\"args\":" + args + "]}";
  };
  for (auto* read : {&frame::read_inbound, &frame::read_inbound_general}) {
    auto at = read(call(kMax - 4));
    ASSERT_TRUE(at.has_value()) << at.error().short_text();
    EXPECT_EQ(std::get<frame::InboundFrame::ToolCall>(at->v).args.size(), kMax - 5);
    auto past = read(call(kMax - 3));
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().short_text().rfind("too many values", 0), 0u) << past.error().short_text();
  }
  // Values under keys the frame does not know count as well.
  auto extra = frame::read_inbound(R"({"type":"ping","ts":1,"x":)" + call(kMax + 1) + "}");
  EXPECT_FALSE(extra.has_value());
  // So do the frame's own members and elements: the tag is one value, each
  // further member or element one more. Past the bound the reader stops,
  // before it learns that the array is too long for its variant.
  auto repeated = [](std::string head, std::string_view member, size_t n, std::string_view tail) {
    head.reserve(head.size() + n * member.size() + tail.size());
    for (size_t i = 0; i < n; ++i) head += member;
    return head += tail;
  };
  std::vector<Case> cases = {
      {repeated(R"({"type":"ping")", R"(,"":0)", kMax - 1, "}"), "Ping(-)"},
      {repeated(R"({"type":"ping")", R"(,"":0)", kMax, "}"), "too many values"},
      {repeated(R"({"type":"mystery")", R"(,"":0)", kMax - 1, "}"), "Unknown"},
      {repeated(R"({"type":"mystery")", R"(,"":[])", kMax, "}"), "too many values"},
      {repeated(R"(["ping")", ",0", kMax - 1, "]"), "invalid length"},
      {repeated(R"(["ping")", ",0", kMax, "]"), "too many values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    for (auto* read : {&frame::read_inbound, &frame::read_inbound_general}) {
      auto r = read(c.text);
      std::string got = r ? summary(*r) : r.error().short_text();
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got.substr(0, 200);
    }
  }
}

// Tool calls in the backend's usual shape take a shortcut; everything it does
// not take falls to the general reader. Either way the outcome, rejections
// and their texts included, must be the general reader's.
void expect_same_as_general(const std::string& text) {
  auto fast = frame::read_inbound(text);
  auto general = frame::read_inbound_general(text);
  ASSERT_EQ(fast.has_value(), general.has_value()) << text;
  if (fast) {
    EXPECT_EQ(summary(*fast), summary(*general)) << text;
  } else {
    EXPECT_EQ(fast.error().short_text(), general.error().short_text()) << text;
  }
}

TEST(InboundFrame, PlainToolCallsReadAsTheGeneralReaderReadsThem) {
  const std::string full = R"({"type":"tool_call","request_id":"r-1","thread_id":"t","tool":"echo",)"
                           R"("args":{"b":[1,{"c":"x]}"}],"a":"q\"}"},"permission_mode":"yolo",)"
                           R"("workspace_root":"/w","timeout_ms":250})";
  std::vector<std::string> cases = {
      full,
      "{" + kTc + "}",
      " {\n \"tool\" : \"echo\" ,\t\"type\":\"tool_call\",\"thread_id\":\"t\",\r\n\"request_id\":\"r\" } \n",
      "{" + kTc + R"(,"args":null,"permission_mode":null,"workspace_root":null,"timeout_ms":null})",
      "{" + kTc + R"(,"args":"a string","timeout_ms":0})",
      "{" + kTc + R"(,"args":-1.5e3})",
      "{" + kTc + R"(,"args":[]})",
      "{" + kTc + R"(,"args":tru})",
      "{" + kTc + R"(,"args":1 2})",
      "{" + kTc + R"(,"args":{"a":1,"a":2}})",
      "{" + kTc + R"(,"args":{"a":"\ud800"}})",
      "{" + kTc + ",\"args\":\"\xff\"}",
      "{" + kTc + R"(,"args":{"a":[}]})",
      "{" + kTc + R"(,"args":")",
      "{" + kTc + R"(,"args":{)",
      "{" + kTc + R"(,"args":"\)",
      "{" + kTc + R"(,"args":{"a":"\)",
      "{" + kTc + ",\"args\":" + nested(126) + "}",
      "{" + kTc + ",\"args\":" + nested(127) + "}",
      "{" + kTc + R"(,"timeout_ms":18446744073709551615})",
      "{" + kTc + R"(,"timeout_ms":18446744073709551616})",
      "{" + kTc + R"(,"timeout_ms":007})",
      "{" + kTc + R"(,"timeout_ms":-1})",
      "{" + kTc + R"(,"timeout_ms":1.0})",
      "{" + kTc + R"(,"timeout_ms":1e3})",
      "{" + kTc + R"(,"timeout_ms":"1"})",
      "{" + kTc + R"(,"timeout_ms":nul})",
      "{" + kTc + R"(,"tool":"again"})",
      "{" + kTc + R"(,"extra":{"x":[1]}})",
      "{" + kTc + R"(,"permission_mode":5})",
      R"({"type":"tool_call","request_id":"r","thread_id":"t","tool":"\u0065cho"})",
      R"({"type":"tool_call","request_id":"r\"","thread_id":"t","tool":"echo"})",
      "{\"type\":\"tool_call\",\"request_id\":\"r\",\"thread_id\":\"t\",\"tool\":\"\xe5\xb7\xa5\"}",
      "{\"type\":\"tool_call\",\"request_id\":\"r\",\"thread_id\":\"t\",\"tool\":\"\xe5\xb7\"}",
      "{\"type\":\"tool_call\",\"request_id\":\"r\",\"thread_id\":\"t\",\"tool\":\"a\tb\"}",
      R"({"type":"tool_call","request_id":null,"thread_id":"t","tool":"echo"})",
      R"({"type":"tool_call","thread_id":"t","tool":"echo"})",
      R"({"type":"tool_call","type":"tool_call","request_id":"r","thread_id":"t","tool":"echo"})",
      R"({"type":"tool_calls","request_id":"r","thread_id":"t","tool":"echo"})",
      "{" + kTc + "} x",
      "{" + kTc + ",}",
      "{" + kTc,
      "\xEF\xBB\xBF{" + kTc + "}",
  };
  for (const auto& c : cases) expect_same_as_general(c);
  // Every text one byte away from a plain call: dropped, or replaced by a
  // character that matters to the shape.
  for (size_t i = 0; i < full.size(); ++i) {
    std::string dropped = full;
    dropped.erase(i, 1);
    expect_same_as_general(dropped);
    using namespace std::string_view_literals;
    for (char c : "\"\\{}[],: 0-.e\x01\x80n\0"sv) {
      std::string changed = full;
      changed[i] = c;
      expect_same_as_general(changed);
    }
  }
}

// ----------------------------------------------------------------- outbound

codex_service::CodexStatus codex(bool installed, std::optional<std::string> version, uint64_t sessions) {
  return {installed, std::move(version), "/Users/u/.codex", sessions, true};
}

TEST(OutboundFrames, GoldenBytes) {
  frame::RegisterFrame reg;
  reg.device_id = "dev-1";
  reg.capabilities = frame::agent_capabilities();
  reg.tcc = frame::TccStatus{true, false, {}};
  const std::string reg_head =
      R"({"type":"register","device_id":"dev-1","version":")" VORNIK_VERSION
      R"(","capabilities":["fs","shell","git","package_manager","cloud_upload","mac_native","computer_use","browser","remote"],"platform":{"os":"macos","arch":"x86_64","version":""},"tcc":{"accessibility":true,"screen_recording":false,"automation":{}})";
  EXPECT_EQ(frame::encode(reg), reg_head + "}");
  reg.codex = codex(false, std::nullopt, 1);
  EXPECT_EQ(
      frame::encode(reg),
      reg_head + R"(,"codex":{"installed":false,"codex_home":"/Users/u/.codex","session_count":1,"logged_in":true}})");

  struct Golden {
    std::string got, want;
  };
  using J = frame::json;
  std::vector<Golden> table = {
      {frame::encode(frame::PingFrame{1700000000}), R"({"type":"ping","ts":1700000000})"},
      {frame::encode(frame::TccUpdateFrame{{false, true, {{"com.b", false}, {"com.a", true}}}}),
       R"({"type":"tcc_update","tcc":{"accessibility":false,"screen_recording":true,"automation":{"com.a":true,"com.b":false}}})"},
      {frame::encode(frame::CodexUpdateFrame{codex(true, "codex-cli 0.1", 3)}),
       R"({"type":"codex_update","codex":{"installed":true,"version":"codex-cli 0.1","codex_home":"/Users/u/.codex","session_count":3,"logged_in":true}})"},
      {frame::encode(frame::CodexRolloutFrame{{"b", "a"}}), R"({"type":"codex_rollout","session_ids":["b","a"]})"},
      {frame::encode(frame::CodexRolloutFrame{}), R"({"type":"codex_rollout","session_ids":[]})"},
      {frame::encode(frame::ToolResultFrame{"r1", true, J{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}, std::nullopt}),
       R"({"type":"tool_result","request_id":"r1","ok":true,"result":{"a":{"b":3,"y":2},"z":1}})"},
      {frame::encode(frame::ToolResultFrame{"r1", true, J(nullptr), std::nullopt}),
       R"({"type":"tool_result","request_id":"r1","ok":true,"result":null})"},
      {frame::encode(frame::ToolResultFrame{"r1", false, std::nullopt, "失败\n\x01\"\\/"}),
       "{\"type\":\"tool_result\",\"request_id\":\"r1\",\"ok\":false,\"error\":\"失败\\n\\u0001\\\"\\\\/\"}"},
      {frame::encode(frame::ToolResultFrame{"r1", true, J("bad \xFF byte"), std::nullopt}),
       "{\"type\":\"tool_result\",\"request_id\":\"r1\",\"ok\":true,\"result\":\"bad \xEF\xBF\xBD byte\"}"},
      {frame::encode(frame::PermissionRequiredFrame{
           "r2", "sensitive", "read_file", util::dump(J{{"path", "~/.ssh/id"}, {"_granted", {"fs_full"}}}), "fs_full"}),
       R"({"type":"permission_required","request_id":"r2","reason":"sensitive","tool":"read_file","args":{"_granted":["fs_full"],"path":"~/.ssh/id"},"suggested_grant":"fs_full"})"},
      {frame::encode(frame::UploadChunkFrame{"u", "dir/a.txt", 18446744073709551615ULL, "aGk="}),
       R"({"type":"upload_chunk","request_id":"u","rel_path":"dir/a.txt","seq":18446744073709551615,"content_b64":"aGk="})"},
      {frame::encode(frame::UploadCompleteFrame{"u", {}}), R"({"type":"upload_complete","request_id":"u","files":[]})"},
      {frame::encode(
           frame::UploadCompleteFrame{"u", {{"a.txt", 2, "text/plain", ""}, {"b.png", 0, "image/png", "eA=="}}}),
       R"({"type":"upload_complete","request_id":"u","files":[{"rel_path":"a.txt","size":2,"mime":"text/plain"},{"rel_path":"b.png","size":0,"mime":"image/png","content_b64":"eA=="}]})"},
      {frame::encode(frame::UploadFailedFrame{"u", "too_large", "over 50 MiB"}),
       R"({"type":"upload_failed","request_id":"u","error":"too_large","details":"over 50 MiB"})"},
      {frame::encode(frame::XaiAuthDoneFrame{"x", true, std::nullopt}),
       R"({"type":"xai_auth_done","request_id":"x","ok":true})"},
      {frame::encode(frame::XaiAuthDoneFrame{"x", false, "denied"}),
       R"({"type":"xai_auth_done","request_id":"x","ok":false,"error":"denied"})"},
      {frame::pong_reply(5), R"({"ts":5,"type":"pong"})"},
      {frame::pong_reply(-3), R"({"ts":-3,"type":"pong"})"},
      {frame::pong_reply(std::nullopt), R"({"ts":null,"type":"pong"})"},
  };
  for (const auto& g : table) EXPECT_EQ(g.got, g.want);
}

TEST(OutboundFrames, ControlCharactersAndTabsEscapeTheStandardWay) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  all += "\x7f";
  auto got = frame::encode(frame::UploadFailedFrame{"u", all, ""});
  EXPECT_EQ(
      got,
      R"({"type":"upload_failed","request_id":"u","error":"\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"
      "\x7f"
      R"(","details":""})");
}

}  // namespace
