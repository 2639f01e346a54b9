// The relay session: connect, start the stream, then one loop on a strand
// that waits for the first of an encoded frame, a relay message or the tick,
// until stop, Esc, idle, the relay's end or a frame that cannot be sent.
// The relay is read by a coroutine of its own (a cancelled Beast read loses
// data) that hands messages over, within a count and a byte bound; every
// write is bounded, and the raw close frame is written only once that reader
// has stopped (it writes pongs of its own).
#include "tools/cua/remote/session.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <deque>
#include <memory>
#include <random>

#include "screen_capture/screen_capture.h"
#include "tools/cua/missing_tcc.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/runtime_async.h"
#include "util/ws_dial.h"

namespace tools::cua::remote {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kByeEsc = "在 Mac 上按了 Esc";
constexpr std::string_view kByeIdle = "5 分钟没操作";
constexpr std::string_view kByeEnded = "结束了";

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

tcp::socket& tcp_of(PlainWs& ws) { return ws.next_layer(); }
tcp::socket& tcp_of(TlsWs& ws) { return ws.next_layer().next_layer(); }

// The stream under the WebSocket layer, where the raw close frame goes.
PlainWs::next_layer_type& under(PlainWs& ws) { return ws.next_layer(); }
TlsWs::next_layer_type& under(TlsWs& ws) { return ws.next_layer(); }

template <class Ws>
void drop(Ws& ws) {
  error_code ignored;
  tcp_of(ws).close(ignored);
}

// Resolve, TCP, TLS and the upgrade, all within the send limit. Nagle stays on.
// Empty when connected, else why not: the pool's own reason when it could not
// run the lookup.
template <class Ws>
asio::awaitable<std::string> connect(std::shared_ptr<Ws> ws, RelayAddress a) {
  // Only the handshake's own headers: no user agent either.
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  util::ws_dial::Target target{a.host, a.port, a.host_header, a.target, util::ws_dial::Budget::relay};
  auto dialed = co_await util::ws_dial::dial(*ws, target, timings().send_limit);
  if (dialed.error) co_return dialed.refused.empty() ? dialed.error.message() : dialed.refused;
  if (int size = timings().send_buffer; size > 0) {
    error_code ignored;
    tcp_of(*ws).set_option(asio::socket_base::send_buffer_size(size), ignored);
  }
  // One frame per message, masked in large pieces rather than 4 KiB ones.
  ws->auto_fragment(false);
  ws->write_buffer_bytes(64 * 1024);
  co_return std::string();
}

// ------------------------------------------------------------ the session

// Wakes the session loop from any thread: only when it sleeps, and then
// through its strand.
struct Waker {
  explicit Waker(Strand s) : strand(s), timer(s) {}
  Strand strand;
  asio::steady_timer timer;  // strand only
  std::atomic<bool> waiting{false};

  void from_any_thread(const std::shared_ptr<Waker>& self) {
    if (waiting.exchange(false)) asio::post(strand, [self] { self->timer.cancel(); });
  }
  void on_strand() {
    if (waiting.exchange(false)) timer.cancel();
  }
};

template <class Ws>
struct Session : std::enable_shared_from_this<Session<Ws>> {
  Session(Strand s, std::shared_ptr<Ws> ws, std::shared_ptr<asio::ssl::context> tls)
      : strand(s), ws(std::move(ws)), tls(std::move(tls)), deadline(s), room(s) {}

  Strand strand;
  std::shared_ptr<Ws> ws;
  std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
  std::string id;
  uint64_t generation = 0;
  std::shared_ptr<FrameQueue> queue;
  std::shared_ptr<Waker> waker;
  int32_t width = 0, height = 0;

  std::deque<std::string> inbox;  // text messages, strand only
  size_t inbox_bytes = 0;
  bool relay_ended = false;
  bool relay_closed = false;  // its close frame came: the session ends at once
  bool stopping = false;      // the reader is asked to stop
  bool reader_done = false;
  asio::steady_timer reader_gone{strand};  // cancelled when the reader returns
  asio::steady_timer deadline;             // of the write in flight
  uint64_t write_seq = 0;
  bool dropped = false;     // a write expired: the connection is gone, nothing more is written
  asio::steady_timer room;  // the reader waits here while the inbox is full

  void drop_connection() {
    dropped = true;
    drop(*ws);
    room.cancel();
  }

  // One write within the send limit; past it the connection is dropped.
  template <class Op>
  asio::awaitable<error_code> bounded(Op op) {
    if (dropped) co_return asio::error::not_connected;
    uint64_t seq = ++write_seq;
    deadline.expires_after(timings().send_limit);
    deadline.async_wait([self = this->shared_from_this(), seq](error_code ec) {
      if (!ec && self->write_seq == seq && !self->dropped) self->drop_connection();
    });
    error_code ec = co_await op();
    ++write_seq;  // a late expiry of this write changes nothing
    deadline.cancel();
    if (dropped && !ec) ec = asio::error::timed_out;
    co_return ec;
  }

  asio::awaitable<error_code> send_text(std::string text) {
    co_return co_await bounded([&]() -> asio::awaitable<error_code> {
      ws->text(true);
      auto [ec, n] = co_await ws->async_write(asio::buffer(text), kTuple);
      co_return ec;
    });
  }

  asio::awaitable<error_code> send_frame(const Frame& f) {
    co_return co_await bounded([&]() -> asio::awaitable<error_code> {
      ws->binary(true);
      auto [ec, n] = co_await ws->async_write(asio::buffer(f.message), kTuple);
      co_return ec;
    });
  }

  // A close frame without a status code, written under the WebSocket layer
  // so that nothing waits for the relay's answer. Only once the reader has
  // stopped: nothing else may write to the stream meanwhile.
  asio::awaitable<error_code> send_close() {
    co_return co_await bounded([&]() -> asio::awaitable<error_code> {
      std::array<uint8_t, 6> frame{0x88, 0x80, 0, 0, 0, 0};
      std::random_device rd;
      uint32_t mask = rd();
      std::memcpy(frame.data() + 2, &mask, 4);
      auto [ec, n] = co_await asio::async_write(under(*ws), asio::buffer(frame), kTuple);
      co_return ec;
    });
  }
};

// Binary messages are read in pieces and dropped; a text message is held
// whole up to the text limit, and dropped past it. Reading waits while the
// inbox is full by count or by bytes, so the relay never makes the agent hold
// more than that bound and one text.
template <class Ws>
asio::awaitable<void> read_messages(std::shared_ptr<Session<Ws>> s) {
  constexpr size_t kPiece = 64 * 1024;
  beast::flat_buffer piece;
  for (;;) {
    const Timings& t = timings();
    while ((s->inbox.size() >= t.inbox_limit || s->inbox_bytes >= t.inbox_bytes) && !s->dropped && !s->stopping) {
      s->room.expires_at(asio::steady_timer::time_point::max());
      co_await s->room.async_wait(kTuple);
    }
    if (s->stopping) co_return;
    std::string text;
    bool is_text = false, too_long = false;
    do {
      auto [ec, n] = co_await s->ws->async_read_some(piece, kPiece, kTuple);
      if (s->stopping) co_return;
      if (ec) {
        s->relay_ended = true;
        s->waker->on_strand();
        co_return;
      }
      is_text = s->ws->got_text();
      auto data = piece.cdata();
      if (is_text && !too_long && text.size() + data.size() > t.text_limit) {
        too_long = true;  // not the phone's: dropped like a text that is not JSON
        std::string().swap(text);
      } else if (is_text && !too_long) {
        text.append(static_cast<const char*>(data.data()), data.size());
      }
      piece.consume(piece.size());
    } while (!s->ws->is_message_done());
    if (s->stopping) co_return;
    if (!is_text || too_long) continue;
    text.shrink_to_fit();  // the inbox's bound counts what is held
    s->inbox_bytes += text.size();
    s->inbox.push_back(std::move(text));
    s->waker->on_strand();
  }
}

template <class Ws>
asio::awaitable<void> read_relay(std::shared_ptr<Session<Ws>> s) {
  co_await read_messages(s);
  s->reader_done = true;
  s->reader_gone.cancel();
}

// Stops the reader (and any pong it is writing) and waits, within the send
// limit, until it has returned. False when it did not, or when the
// WebSocket layer is closing on its own (it answered a close frame or
// failed the connection, and waits for the relay to hang up): then nothing
// more may be written. The socket's operations are cancelled again every
// few milliseconds, as the layer may start another (the rest of a frame, a
// pong) after a cancel.
template <class Ws>
asio::awaitable<bool> stop_reader(std::shared_ptr<Session<Ws>> s) {
  s->stopping = true;
  s->room.cancel();
  auto until = Clock::now() + timings().send_limit;
  while (!s->reader_done && s->ws->is_open() && Clock::now() < until) {
    error_code ignored;
    tcp_of(*s->ws).cancel(ignored);
    s->reader_gone.expires_after(std::chrono::milliseconds(10));
    co_await s->reader_gone.async_wait(kTuple);
  }
  co_return s->reader_done;
}

// The session is still the registered one: a newer start has not replaced it.
bool still_registered(uint64_t generation) {
  auto& reg = session_registry();
  std::lock_guard lock(reg.mu);
  return reg.id && reg.generation == generation;
}

enum class Event { Frame, Relay, Tick };

template <class Ws>
asio::awaitable<void> run(std::shared_ptr<Session<Ws>> s) {
  const Timings t = timings();
  double info[6] = {0, 0, 0, 0, 0, 0};
  mac_display_info(info);
  const platform::Rect display{info[0], info[1], info[2], info[3]};
  const uint64_t start_ms = util::unix_ms();

  json hello = json::object();
  hello["t"] = "hello";
  hello["w"] = s->width;
  hello["h"] = s->height;
  hello["display"] = {{"w", display.w}, {"h", display.h}};
  co_await s->send_text(util::dump(hello));  // a failure shows at the next frame

  auto& input = input_owner();
  {
    std::lock_guard lock(input.mu);
    if (input.generation == s->generation) input.pointer = {display.x + display.w * 0.5, display.y + display.h * 0.5};
  }
  auto last_input = Clock::now();
  auto next_tick = Clock::now();
  note_strip();
  // A closing handshake the WebSocket layer starts itself (a bad frame, a
  // message over the limit) waits for the relay to hang up: not forever.
  s->ws->set_option(websocket::stream_base::timeout{t.send_limit, websocket::stream_base::none(), false});
  s->ws->control_callback([weak = std::weak_ptr<Session<Ws>>(s)](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    if (auto self = weak.lock()) {
      self->relay_closed = true;
      self->waker->on_strand();
    }
  });
  asio::co_spawn(s->strand, read_relay(s), asio::detached);
  // Stop, Esc, or a newer start: looked at every tick, and between the
  // pieces of a long text.
  auto asked_to_end = [&] {
    return stop_flag().load() || stopped_at_mac(start_ms) || !still_registered(s->generation);
  };

  std::minstd_rand rng(std::random_device{}());
  auto& waker = *s->waker;
  for (;;) {
    // A relay's close frame ends the session at once, and a session that a
    // newer start has replaced goes at its next turn.
    if (s->relay_closed || !still_registered(s->generation)) break;
    waker.waiting.store(true);
    auto now = Clock::now();
    std::array<Event, 3> ready;
    size_t n = 0;
    if (!s->queue->empty()) ready[n++] = Event::Frame;
    if (!s->inbox.empty() || s->relay_ended) ready[n++] = Event::Relay;
    if (now >= next_tick) ready[n++] = Event::Tick;
    if (n == 0) {
      waker.timer.expires_at(next_tick);
      co_await waker.timer.async_wait(kTuple);
      waker.waiting.store(false);
      continue;
    }
    waker.waiting.store(false);
    // No event has priority: a busy relay never starves the video or the tick.
    Event e = ready[n == 1 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng)];

    if (e == Event::Frame) {
      auto f = s->queue->try_pop();
      if (f && co_await s->send_frame(*f)) break;  // a video frame cannot be sent
    } else if (e == Event::Relay) {
      if (s->inbox.empty()) break;  // the relay closed, ended or failed
      std::string m = std::move(s->inbox.front());
      s->inbox.pop_front();
      s->inbox_bytes -= m.size();
      s->room.cancel();
      // Nested too deep counts as not JSON: copying or writing it would recurse once per level.
      // So do more values than a phone's message holds.
      json msg = util::parse_bounded(m, util::kMaxJsonDepth, t.text_values);
      std::string().swap(m);
      if (msg.is_discarded()) continue;
      const json* kind = nullptr;
      if (msg.is_object())
        if (auto it = msg.find("t"); it != msg.end()) kind = &*it;
      if (kind && *kind == "stop") break;
      if (kind && *kind == "ping") {
        json pong = json::object();
        auto id = msg.find("id");
        pong["id"] = id == msg.end() ? json(nullptr) : *id;
        pong["t"] = "pong";
        std::string text = util::dump(pong);
        pong = nullptr;
        msg = nullptr;  // only the answer is held while it goes out
        co_await s->send_text(std::move(text));
        continue;
      }
      last_input = Clock::now();
      if (kind && *kind == "join") mac_stream_keyframe();
      // Only the input's owner posts; a newer start may take it over between
      // the pieces of a long text.
      std::unique_lock lock(input.mu);
      if (input.generation != s->generation) break;
      bool cut_short = false;
      apply(msg, input.pointer, display, [&] {
        lock.unlock();
        bool end = asked_to_end();
        lock.lock();
        return !(cut_short = end || input.generation != s->generation);
      });
      if (cut_short) break;
    } else {
      next_tick += t.tick;
      if (next_tick <= now) next_tick = now + t.tick;
      if (asked_to_end() || now - last_input > t.idle) break;
      note_strip();
    }
  }

  // Ending: every step runs, whatever ended the loop. Held buttons are let
  // go only by the input's owner: a newer start has let go of them already.
  {
    std::lock_guard lock(input.mu);
    if (input.generation == s->generation) {
      release_held(input.pointer);
      input.generation = 0;
    }
  }
  s->queue->close();
  // A stop the pool refused never ran, so it runs here instead: no thread can
  // be had for it.
  auto stop_job = [generation = s->generation] { stop_stream(generation); };
  bool stopped = false;
  try {
    co_await runtime::spawn_blocking(stop_job);
    stopped = true;
  } catch (...) {
  }
  if (!stopped) stop_job();
  std::string_view why = stopped_at_mac(start_ms) ? kByeEsc : Clock::now() - last_input > t.idle ? kByeIdle : kByeEnded;
  json bye = json::object();
  bye["t"] = "bye";
  bye["why"] = why;
  // After the relay's close frame (answered by the WebSocket layer) nothing more goes out.
  if (!s->relay_closed) co_await s->send_text(util::dump(bye));
  if (co_await stop_reader(s)) co_await s->send_close();
  s->drop_connection();
  auto& reg = session_registry();
  std::lock_guard lock(reg.mu);
  // The marker belongs to the newer session once one has registered.
  if (!reg.id || reg.generation == s->generation) remove_strip();
  if (reg.id && reg.generation == s->generation) reg.id.reset();
  logging::info("remote session " + s->id + " ended: " + std::string(why));
}

template <class Ws>
asio::awaitable<ToolResult> open_with(Strand strand, std::shared_ptr<Ws> ws, std::shared_ptr<asio::ssl::context> tls,
                                      RelayAddress address, StartParams p) {
  if (std::string why = co_await asio::co_spawn(strand, connect(ws, std::move(address)), asio::use_awaitable);
      !why.empty())
    co_return std::unexpected(failed("relay: " + why));

  auto s = std::make_shared<Session<Ws>>(strand, ws, std::move(tls));
  s->id = p.id;
  s->generation = p.generation;
  s->queue = std::make_shared<FrameQueue>(timings().frame_queue);
  s->waker = std::make_shared<Waker>(strand);
  s->queue->on_push = [w = std::weak_ptr<Waker>(s->waker)] {
    if (auto waker = w.lock()) waker->from_any_thread(waker);
  };
  StreamStart started;
  try {
    // Values of its own only: the job outlives nothing of this frame.
    auto start_job = [queue = s->queue, n = Numbers{p.fps, p.max_edge, p.bitrate}, generation = p.generation] {
      return start_stream(generation, queue, n);
    };
    started = co_await runtime::spawn_blocking(start_job);
  } catch (const std::exception& e) {
    s->queue->close();
    drop(*ws);
    co_return std::unexpected(failed("stream: " + std::string(e.what())));
  }
  if (started.code != 0) {
    s->queue->close();
    drop(*ws);
    if (started.code == 3) co_return std::unexpected(failed(std::string(kMissingScreenRecording)));
    co_return std::unexpected(failed("屏幕推流没开起来（" + std::to_string(started.code) + "）"));
  }
  s->width = started.width;
  s->height = started.height;
  asio::co_spawn(strand, run(s), asio::detached);
  json out = json::object();
  out["height"] = started.height;
  out["ok"] = true;
  out["session"] = p.id;
  out["width"] = started.width;
  co_return out;
}

}  // namespace

asio::awaitable<ToolResult> open_session(RelayAddress address, StartParams params) {
  Strand strand = asio::make_strand(runtime::io().get_executor());
  if (!address.secure) {
    auto ws = std::make_shared<PlainWs>(strand);
    co_return co_await open_with(strand, ws, nullptr, std::move(address), std::move(params));
  }
  auto tls = std::make_shared<asio::ssl::context>(util::ws_dial::client_context());
  auto ws = std::make_shared<TlsWs>(strand, *tls);
  co_return co_await open_with(strand, ws, tls, std::move(address), std::move(params));
}

}  // namespace tools::cua::remote
