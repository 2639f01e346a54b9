// The wire records of the backend session: every frame the backend sends
// (InboundFrame and its reader) and every record the agent sends, each with
// its exact compact JSON text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "build_config.h"
#include "codex_service/probe.h"
#include "util/error.h"
#include "util/json.h"

namespace frame {

using json = nlohmann::json;

// ---------------------------------------------------------------- inbound

struct InboundFrame {
  struct Pong {
    std::optional<int64_t> ts;
  };
  struct Ping {
    std::optional<int64_t> ts;
  };
  struct ToolCall {
    std::string request_id;
    std::string thread_id;
    std::string tool;
    json args;  // null when absent
    std::optional<std::string> permission_mode;
    std::optional<std::string> workspace_root;
    std::optional<uint64_t> timeout_ms;
  };
  struct PermissionGrant {
    std::string request_id;
    std::string scope;
    std::string grant;
  };
  struct UploadRequest {
    static constexpr uint64_t kDefaultMaxTotalBytes = 52'428'800;
    static constexpr uint64_t kDefaultMaxFiles = 500;
    std::string request_id;
    std::vector<std::string> paths;
    std::optional<std::string> permission_mode;
    std::optional<std::string> workspace_root;
    uint64_t max_total_bytes = kDefaultMaxTotalBytes;
    uint64_t max_files = kDefaultMaxFiles;
  };
  struct XaiAuthStart {
    std::string request_id;
  };
  // A tag the agent does not know; nothing of the frame is kept.
  struct Unknown {};

  std::variant<Pong, Ping, ToolCall, PermissionGrant, UploadRequest, XaiAuthStart, Unknown> v;
};

// Reads the text of one message: an object tagged by "type", or the
// positional form [tag, field…]. Rejects malformed JSON, a raw NUL byte
// anywhere, trailing text, nesting deeper than 127 levels, more values than util::kMaxJsonValues
// (the frame's own members and elements count), a key given twice, a missing required field
// and any value of the wrong type or range. The message names the problem.
util::Result<InboundFrame> read_inbound(std::string_view text);
// The same reader without the shortcut for plain tool calls (tests compare the two).
util::Result<InboundFrame> read_inbound_general(std::string_view text);

// --------------------------------------------------------------- outbound

inline constexpr std::string_view kAgentVersion = VORNIK_VERSION;

struct TccStatus {
  bool accessibility = false;
  bool screen_recording = false;
  std::map<std::string, bool> automation;  // written sorted; always empty from this agent
};

struct PlatformInfo {
  std::string os = "macos";
  std::string arch = "x86_64";
  std::string version;  // always empty
};

struct RegisterFrame {
  std::string device_id;
  std::string version{kAgentVersion};
  std::vector<std::string> capabilities;
  PlatformInfo platform;
  std::optional<TccStatus> tcc;
  std::optional<codex_service::CodexStatus> codex;
};

// The nine capabilities every register frame announces, in order.
std::vector<std::string> agent_capabilities();

struct PingFrame {
  int64_t ts = 0;  // Unix seconds
};
struct TccUpdateFrame {
  TccStatus tcc;
};
struct CodexUpdateFrame {
  codex_service::CodexStatus codex;
};
struct CodexRolloutFrame {
  std::vector<std::string> session_ids;
};
struct ToolResultFrame {
  std::string request_id;
  bool ok = false;
  std::optional<json> result;  // a present null is written as null
  std::optional<std::string> error;
};
struct PermissionRequiredFrame {
  std::string request_id;
  std::string reason;
  std::string tool;
  // The arguments, already written as JSON (util::dump): a call keeps them so
  // from before its handler runs, which costs their text, not a second tree.
  std::string args;
  std::string suggested_grant;
};
struct UploadChunkFrame {
  std::string request_id;
  std::string rel_path;
  uint64_t seq = 0;
  std::string content_b64;
};
struct UploadedFile {
  std::string rel_path;
  uint64_t size = 0;
  std::string mime;
  std::string content_b64;  // left out when empty
};
struct UploadCompleteFrame {
  std::string request_id;
  std::vector<UploadedFile> files;
};
struct UploadFailedFrame {
  std::string request_id;
  std::string error;
  std::string details;
};
struct XaiAuthDoneFrame {
  std::string request_id;
  bool ok = false;
  std::optional<std::string> error;
};

// Compact JSON text of one message; "type" first, keys in declared order,
// carried values with sorted keys, invalid UTF-8 replaced by U+FFFD.
std::string encode(const RegisterFrame& f);
std::string encode(const PingFrame& f);
std::string encode(const TccUpdateFrame& f);
std::string encode(const CodexUpdateFrame& f);
std::string encode(const CodexRolloutFrame& f);
std::string encode(const ToolResultFrame& f);
std::string encode(const PermissionRequiredFrame& f);
std::string encode(const UploadChunkFrame& f);
std::string encode(const UploadCompleteFrame& f);
std::string encode(const UploadFailedFrame& f);
std::string encode(const XaiAuthDoneFrame& f);
std::string encode(const TccStatus& s);

// The answer to an inbound "ping": {"ts":5,"type":"pong"} or {"ts":null,"type":"pong"}.
std::string pong_reply(std::optional<int64_t> ts);

}  // namespace frame
