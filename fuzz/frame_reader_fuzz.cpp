// The inbound frame reader: any text a backend sends over the WebSocket. The
// shortcut for plain tool calls is differential-checked against the general
// reader: on every text both accept or both refuse, with the same frame or
// the same message.
#include "frame/frame.h"
#include "fuzz.h"

namespace {

std::string args_text(const frame::json& v) { return util::dump(v); }

bool same_frame(const frame::InboundFrame& a, const frame::InboundFrame& b) {
  using F = frame::InboundFrame;
  if (a.v.index() != b.v.index()) return false;
  if (auto* x = std::get_if<F::ToolCall>(&a.v)) {
    const auto& y = std::get<F::ToolCall>(b.v);
    return x->request_id == y.request_id && x->thread_id == y.thread_id && x->tool == y.tool && x->args == y.args &&
           args_text(x->args) == args_text(y.args) && x->permission_mode == y.permission_mode &&
           x->workspace_root == y.workspace_root && x->timeout_ms == y.timeout_ms;
  }
  if (auto* x = std::get_if<F::Ping>(&a.v)) return x->ts == std::get<F::Ping>(b.v).ts;
  if (auto* x = std::get_if<F::Pong>(&a.v)) return x->ts == std::get<F::Pong>(b.v).ts;
  if (auto* x = std::get_if<F::PermissionGrant>(&a.v)) {
    const auto& y = std::get<F::PermissionGrant>(b.v);
    return x->request_id == y.request_id && x->scope == y.scope && x->grant == y.grant;
  }
  if (auto* x = std::get_if<F::UploadRequest>(&a.v)) {
    const auto& y = std::get<F::UploadRequest>(b.v);
    return x->request_id == y.request_id && x->paths == y.paths && x->permission_mode == y.permission_mode &&
           x->workspace_root == y.workspace_root && x->max_total_bytes == y.max_total_bytes &&
           x->max_files == y.max_files;
  }
  if (auto* x = std::get_if<F::XaiAuthStart>(&a.v)) return x->request_id == std::get<F::XaiAuthStart>(b.v).request_id;
  return true;  // Unknown
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz_text(data, size);
  auto read = frame::read_inbound(text);
  auto general = frame::read_inbound_general(text);
  FUZZ_CHECK(read.has_value() == general.has_value());
  if (read) {
    FUZZ_CHECK(same_frame(*read, *general));
  } else {
    FUZZ_CHECK(read.error().short_text() == general.error().short_text());
  }
  return 0;
}
