#include "tools/cua/remote/remote.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/accessibility.h"
#include "screen_capture/screen_capture.h"
#include "tools/cua/missing_tcc.h"
#include "tools/cua/remote/session.h"
#include "tools/cua/state/state.h"
#include "util/async_mutex.h"
#include "util/clock.h"
#include "util/file.h"
#include "util/json.h"
#include "util/text.h"
#include "util/url.h"

namespace tools::cua::remote {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kRemoteOff =
    "remote_off: 这台 Mac 没打开「允许从手机接管」——要在 Mac 上的 Tamo › 设置 › 电脑 里打开（只能在 Mac 本机上开）";
constexpr std::string_view kStripText = "你正在从手机操作这台 Mac";

// A JSON integer that fits a signed 64-bit value; floats and other types are absent.
std::optional<int64_t> integer(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

int32_t clamped(const json& args, std::string_view key, int64_t fallback, int64_t lo, int64_t hi) {
  return static_cast<int32_t>(std::clamp(integer(args, key).value_or(fallback), lo, hi));
}

// HOME as a usable home folder: set and valid UTF-8.
std::optional<std::string> home() {
  const char* h = std::getenv("HOME");
  if (!h || !util::is_valid_utf8(h)) return std::nullopt;
  return std::string(h);
}

// Starts run one at a time: a start that outlives stop_running's wait never
// races another for the bridge's one stream.
util::AsyncMutex& start_lock() {
  static auto* m = new util::AsyncMutex;
  return *m;
}

// The input passes to `generation`; what the older session held is let go
// now, before the newer session's first event.
void take_over_input(uint64_t generation) {
  auto& input = input_owner();
  std::lock_guard lock(input.mu);
  release_held(input.pointer);
  input.generation = generation;
}

uint64_t register_session(const std::string& id) {
  uint64_t generation = 0;
  {
    auto& s = session_registry();
    std::lock_guard lock(s.mu);
    s.id = id;
    generation = s.generation = s.next_generation++;
  }
  take_over_input(generation);
  return generation;
}

// After a failed start. The marker of a session this start replaced goes
// too: that session saw the newer registration and left it.
void unregister(uint64_t generation) {
  auto& s = session_registry();
  std::lock_guard lock(s.mu);
  if (!s.id || s.generation != generation) return;
  s.id.reset();
  remove_strip();
}

bool registered() {
  auto& s = session_registry();
  std::lock_guard lock(s.mu);
  return s.id.has_value();
}

}  // namespace

Timings& timings() {
  static Timings t;
  return t;
}

Registry& session_registry() {
  static auto* r = new Registry;
  return *r;
}

InputOwner& input_owner() {
  static auto* o = new InputOwner;
  return *o;
}

std::atomic<bool>& stop_flag() {
  static std::atomic<bool> stop{false};
  return stop;
}

Numbers numbers(const json& args) {
  return {clamped(args, "fps", 30, 5, 60), clamped(args, "max_edge", 1600, 640, 2880),
          clamped(args, "bitrate", 3'000'000, 500'000, 12'000'000)};
}

// ------------------------------------------------------------ frame queue

std::atomic<uint64_t>& dropped_total() {
  static std::atomic<uint64_t> n{0};
  return n;
}

uint64_t frames_dropped() { return dropped_total().load(); }

bool FrameQueue::try_push(Frame frame) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || frames_.size() >= capacity_) return false;
    frames_.push_back(std::move(frame));
  }
  if (on_push) on_push();
  return true;
}

std::optional<Frame> FrameQueue::try_pop() {
  std::lock_guard lock(mu_);
  if (frames_.empty()) return std::nullopt;
  Frame f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

bool FrameQueue::empty() {
  std::lock_guard lock(mu_);
  return frames_.empty();
}

void FrameQueue::close() {
  std::deque<Frame> gone;
  std::lock_guard lock(mu_);
  closed_ = true;
  gone.swap(frames_);
}

void push_frame(FrameQueue& queue, const uint8_t* bytes, ssize_t len, int32_t keyframe) noexcept {
  if (!bytes) return;
  try {
    Frame f;
    size_t n = len > 0 ? static_cast<size_t>(len) : 0;
    f.message.resize(n + 1);
    f.message[0] = keyframe != 0 ? 1 : 0;
    if (n) std::memcpy(f.message.data() + 1, bytes, n);
    if (queue.try_push(std::move(f))) return;
  } catch (...) {
    // Out of memory: dropped like a frame that finds the queue full.
  }
  queue.count_drop();
  dropped_total().fetch_add(1);
  mac_stream_keyframe();
}

// ------------------------------------------------------------ the stream

namespace {

// Which session's stream the bridge's one slot holds, and where its frames
// go. `generation` and `queue` change only under both locks, so either lock
// reads them: starts and stops hold `mu` across the bridge's call, the frame
// callback takes `feed_mu` alone, for a copy of the queue.
struct StreamOwner {
  std::mutex mu;
  std::mutex feed_mu;       // never held across a call into the bridge or a push
  uint64_t generation = 0;  // the session whose stream runs or is starting; 0 for none
  std::shared_ptr<FrameQueue> queue;
};
StreamOwner& stream_owner() {
  static auto* o = new StreamOwner;
  return *o;
}

// With `mu` held: the stream is now `generation`'s, its frames into `queue`.
void feed(StreamOwner& o, uint64_t generation, std::shared_ptr<FrameQueue> queue) {
  std::lock_guard lock(o.feed_mu);
  o.generation = generation;
  o.queue.swap(queue);  // the old one goes after the lock
}

std::shared_ptr<FrameQueue> queue_of(uint64_t generation) {
  auto& o = stream_owner();
  std::lock_guard lock(o.feed_mu);
  return o.generation == generation ? o.queue : nullptr;
}

}  // namespace

void* stream_context(uint64_t generation) { return reinterpret_cast<void*>(static_cast<uintptr_t>(generation)); }

StreamStart start_stream(uint64_t generation, std::shared_ptr<FrameQueue> queue, const Numbers& n) {
  auto& o = stream_owner();
  std::lock_guard lock(o.mu);
  // Before the start: its first frames may come before it returns.
  feed(o, generation, std::move(queue));
  int32_t wh[2] = {0, 0};
  int32_t code = mac_stream_start(n.fps, n.max_edge, n.bitrate, &on_frame, stream_context(generation), wh);
  // A start stops whatever ran before it, so a failed one leaves no stream.
  if (code != 0) feed(o, 0, nullptr);
  return {code, wh[0], wh[1]};
}

void stop_stream(uint64_t generation) {
  auto& o = stream_owner();
  std::lock_guard lock(o.mu);
  if (o.generation != generation) return;
  mac_stream_stop();  // the frames it still delivers find the (closed) queue
  feed(o, 0, nullptr);
}

void on_frame(const uint8_t* bytes, ssize_t len, int32_t keyframe, void* ctx) noexcept {
  if (!bytes || !ctx) return;
  if (auto queue = queue_of(reinterpret_cast<uintptr_t>(ctx))) push_frame(*queue, bytes, len, keyframe);
}

// ------------------------------------------------------------ addresses

bool address_allowed(std::string_view url) {
  if (url.starts_with("wss://")) return true;
  if (!url.starts_with("ws://")) return false;
  std::string_view rest = url.substr(5);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A user part would let "127.0.0.1:" name another host in plain text.
  if (authority.find('@') != std::string_view::npos) return false;
  size_t colon = authority.rfind(':');
  return colon != std::string_view::npos && authority.substr(0, colon) == "127.0.0.1";
}

std::expected<RelayAddress, std::string> parse_relay(std::string_view url) {
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  RelayAddress a;
  a.secure = url.starts_with("wss://");
  if (!a.secure && !url.starts_with("ws://")) return fail("URL scheme not supported");
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7F) return fail("invalid character in URL");
  auto split = util::split_server_address(url.substr(a.secure ? 6 : 5), a.secure ? "443" : "80");
  if (!split) {
    switch (split.error()) {
      case util::AddressFault::authority:
        return fail("invalid authority");
      case util::AddressFault::empty_host:
        return fail("URL has no host");
      case util::AddressFault::port:
        return fail("invalid port");
    }
  }
  a.host = std::move(split->host);
  a.port = std::move(split->port);
  a.host_header = std::move(split->host_header);
  a.target = std::move(split->target);
  return a;
}

// ------------------------------------------------------------ state folder

std::filesystem::path state_dir() {
  std::filesystem::path base = home().value_or("/tmp");
  return base / "Library/Application Support/ai.vornik.agent";
}

bool allowed_here() {
  // Without a real home the folder is "/tmp", where anyone could plant the setting.
  if (!home()) return false;
  auto raw = util::read_file(state_dir() / "settings.json");
  if (!raw) return false;
  json settings = json::parse(*raw, nullptr, false);
  if (!settings.is_object()) return false;
  auto it = settings.find("remote_ok");
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

bool stopped_at_mac(uint64_t start_ms) {
  auto stamp = state::read_stop_stamp();
  return stamp && *stamp > start_ms;
}

void note_strip() {
  json note = json::object();
  note["app"] = "手机";
  note["at"] = util::unix_ms();
  note["line"] = kStripText;
  note["what"] = kStripText;
  state::write_using(note);
}

void remove_strip() {
  std::error_code ec;
  std::filesystem::remove(state_dir() / "cua_using.json", ec);
}

ToolError failed(std::string_view message) { return ToolError::failed(std::string(message)); }

// ------------------------------------------------------------ handlers

asio::awaitable<void> stop_running() {
  if (!registered()) co_return;  // stop_flag() stays as it is
  stop_flag().store(true);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < timings().stop_polls; ++i) {
    if (!registered()) co_return;
    timer.expires_after(timings().stop_poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<ToolResult> start(json args, const ToolContext&) {
  auto session = args.is_object() ? args.find("session") : args.end();
  if (!args.is_object() || session == args.end() || !session->is_string())
    co_return std::unexpected(ToolError::invalid_args("session"));
  auto url = args.find("url");
  if (url == args.end() || !url->is_string()) co_return std::unexpected(ToolError::invalid_args("url"));
  std::string address = url->get<std::string>();
  if (!address_allowed(address)) co_return std::unexpected(ToolError::invalid_args("url must be wss://"));
  if (!allowed_here()) co_return std::unexpected(failed(kRemoteOff));
  if (mac_screen_recording_preflight() != 1) co_return std::unexpected(failed(std::string(kMissingScreenRecording)));
  bool secure = address.starts_with("wss://");
  if (secure && !platform::ax_is_process_trusted())
    co_return std::unexpected(failed(std::string(kMissingAccessibility)));
  StartParams params;
  params.id = session->get<std::string>();
  Numbers n = numbers(args);
  params.fps = n.fps;
  params.max_edge = n.max_edge;
  params.bitrate = n.bitrate;

  auto serial = co_await start_lock().lock();
  co_await stop_running();
  params.generation = register_session(params.id);
  stop_flag().store(false);
  auto relay = parse_relay(address);
  if (!relay) {
    unregister(params.generation);
    co_return std::unexpected(failed("relay: " + relay.error()));
  }
  uint64_t generation = params.generation;
  auto out = co_await open_session(std::move(*relay), std::move(params));
  if (!out) unregister(generation);
  co_return out;
}

asio::awaitable<ToolResult> stop(json, const ToolContext&) {
  co_await stop_running();
  json out = json::object();
  out["ok"] = true;
  co_return out;
}

}  // namespace tools::cua::remote
