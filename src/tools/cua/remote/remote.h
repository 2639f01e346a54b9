// Phone remote control: one relay WebSocket session at a time that streams
// the main display as H.264 and applies the phone's pointer and keyboard
// input (mac:remote_start, mac:remote_stop).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display.h"
#include "tools/core/types.h"

namespace tools::cua::remote {

struct Timings {
  std::chrono::milliseconds tick{500};           // stop_flag(), Esc and idle checks; marker refresh
  std::chrono::milliseconds idle{300'000};       // a session ends after more than this without input
  std::chrono::milliseconds send_limit{10'000};  // every session write, and the connect
  std::chrono::milliseconds stop_poll{100};
  int stop_polls = 30;
  size_t frame_queue = 6;         // encoded frames waiting for the relay
  size_t inbox_limit = 64;        // relay messages read ahead of the loop
  size_t inbox_bytes = 4u << 20;  // and their bytes: reading waits once this much is held
  // A longer relay text is read to its end and dropped, like one that is not
  // JSON: the phone's messages are far shorter, and a text costs many times
  // its size once parsed.
  size_t text_limit = 64u << 10;
  // A text of more values than this counts as not JSON either: each thread
  // that parses one may keep the memory its tree took.
  size_t text_values = 1024;
  int send_buffer = 0;  // SO_SNDBUF of the relay socket; 0 keeps the system's
};
// Tests may shrink these before use.
Timings& timings();

// The one session that owns remote control. `generation` grows with every
// start, so an old session never empties a newer one's entry.
struct Registry {
  std::mutex mu;  // held only to read or update
  std::optional<std::string> id;
  uint64_t generation = 0;
  uint64_t next_generation = 1;
};
Registry& session_registry();
// The request to stop the running session.
std::atomic<bool>& stop_flag();

// One encoded frame as it goes to the relay: byte 0 the key-frame flag,
// then the access unit.
struct Frame {
  std::vector<uint8_t> message;
  bool key() const { return !message.empty() && message[0] == 1; }
};

// The bounded queue from the encoder thread to the session loop. Pushing
// never waits.
class FrameQueue {
 public:
  explicit FrameQueue(size_t capacity) : capacity_(capacity) {}
  // False when full or closed; the frame is dropped.
  bool try_push(Frame frame);
  std::optional<Frame> try_pop();
  bool empty();
  void close();
  uint64_t dropped() const { return dropped_.load(); }
  void count_drop() { dropped_.fetch_add(1); }
  // Called after every successful push, outside the lock (set before the stream starts).
  std::function<void()> on_push;

 private:
  std::mutex mu_;
  std::deque<Frame> frames_;
  size_t capacity_;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
};

// The stream settings of a start: fps, longest edge and bit rate, clamped.
struct Numbers {
  int32_t fps = 30, max_edge = 1600, bitrate = 3'000'000;
  bool operator==(const Numbers&) const = default;
};
Numbers numbers(const json& args);

// Frames dropped by every session so far (full or closed queue).
uint64_t frames_dropped();

// The bridge's one stream, started and stopped on the blocking pool. Its
// frames go to the queue of the session that started it, which the stream's
// registration here holds from before the start until the stop has returned
// (or a newer start has replaced it). The bridge's callback context is that
// session's generation, never a pointer: each frame looks the queue up and
// holds its own reference while it pushes, so a frame that comes once its
// session has let go (a callback under way when the stop returned, a capture
// that outlived its stop's time limit, a replaced stream) finds no queue and
// is dropped. Starts and stops run one at a time.
struct StreamStart {
  int32_t code = 0, width = 0, height = 0;  // the bridge's start code; the video size when 0
};
// Starts the stream for the session `generation` (the bridge stops whatever
// ran before), its frames into `queue`. A failed start leaves no stream.
StreamStart start_stream(uint64_t generation, std::shared_ptr<FrameQueue> queue, const Numbers& n);
// Stops the stream and lets go of its queue, unless a newer start has
// replaced it: that start stopped it already.
void stop_stream(uint64_t generation);
// The callback context of the stream started for `generation`.
void* stream_context(uint64_t generation);

// The bridge's frame callback (mac_frame_cb), on the encoder thread: the
// frame into the queue of the stream's session while it has one.
void on_frame(const uint8_t* bytes, ssize_t len, int32_t keyframe, void* ctx) noexcept;
// One encoded frame into `queue`; a frame with no bytes is ignored. When the
// queue is full or closed the frame is dropped, counted, and a key frame asked for.
void push_frame(FrameQueue& queue, const uint8_t* bytes, ssize_t len, int32_t keyframe) noexcept;

// The pointer as the phone left it, in global display points.
struct PointerState {
  double x = 0, y = 0;
  bool left_held = false;
  bool right_held = false;
};

// Applies one input message from the phone; never fails. A long text is
// typed a piece at a time, and only while `go_on` (when given) holds.
void apply(const json& message, PointerState& pointer, const platform::Rect& display,
           const std::function<bool()>& go_on = {});
// Posts the up events of held buttons at the pointer (left first).
void release_held(PointerState& pointer);

// Whose input reaches the Mac: the latest start's session, one message at a
// time under `mu`. A start takes it over and first lets go of the buttons an
// older session still holds, so a replaced or ending session never posts
// into the newer one's drag.
struct InputOwner {
  std::mutex mu;            // held across one message's events, never across a wait
  uint64_t generation = 0;  // the owner's registration; 0 for none
  PointerState pointer;     // the owner's pointer
};
InputOwner& input_owner();

// A relay address as the connection needs it.
struct RelayAddress {
  bool secure = false;
  std::string host;         // no brackets
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // authority without user info
  std::string target;       // path and query, at least "/"
};
// wss:// anything, or ws:// to 127.0.0.1 with a port separator and no user part.
bool address_allowed(std::string_view url);
std::expected<RelayAddress, std::string> parse_relay(std::string_view url);

// "settings.json" holds "remote_ok": true (and HOME is a real, valid home).
bool allowed_here();
// "cua_stop" holds a stamp strictly after `start_ms`.
bool stopped_at_mac(uint64_t start_ms);
// Writes "cua_using.json" for the phone session; failures are ignored.
void note_strip();
void remove_strip();
std::filesystem::path state_dir();
ToolError failed(std::string_view message);

// Handlers of the tool table.
boost::asio::awaitable<ToolResult> start(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> stop(json args, const ToolContext& ctx);
// Asks the running session to end and waits a bounded time for it to go.
boost::asio::awaitable<void> stop_running();

}  // namespace tools::cua::remote
