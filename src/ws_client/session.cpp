// One backend session: dial, register, settle, periodic senders and the
// writer, the read loop, teardown. Everything that touches the WebSocket runs
// on one strand; Beast allows one read and one write outstanding at a time.
#include "ws_client/session.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <thread>

#include "config.h"
#include "platform/accessibility.h"
#include "screen_capture/screen_capture.h"
#include "tools/dispatch/dispatch.h"
#include "util/http.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/runtime_async.h"
#include "util/text.h"
#include "util/url.h"
#include "util/ws_dial.h"
#include "ws_client/write_behind.h"
#include "ws_client/ws_client.h"

namespace ws_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Strand = asio::strand<asio::io_context::executor_type>;

// ------------------------------------------------------------ addresses

struct WsAddress {
  std::string scheme;
  std::string host;         // for name resolution and certificate checks (no brackets)
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // the authority as written, without user info
  std::string target;       // path and query, at least "/"
};

bool scheme_char(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// An absolute URI with a host, the way an upgrade request needs it. The
// scheme is checked later, when connecting.
util::Result<WsAddress> parse_address(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F) return util::fail("invalid uri character");
  }
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return util::fail("URL error: No host name in the URL");
  WsAddress a;
  a.scheme = std::string(url.substr(0, sep));
  for (size_t i = 0; i < a.scheme.size(); ++i) {
    if (!scheme_char(a.scheme[i], i == 0)) return util::fail("invalid scheme");
  }
  auto split = util::split_server_address(url.substr(sep + 3), a.scheme == "wss" ? "443" : "80");
  if (!split) {
    switch (split.error()) {
      case util::AddressFault::authority:
        return util::fail("invalid authority");
      case util::AddressFault::empty_host:
        return util::fail("URL error: URL contains empty host name");
      case util::AddressFault::port:
        return util::fail("invalid port");
    }
  }
  a.host = std::move(split->host);
  a.port = std::move(split->port);
  a.host_header = std::move(split->host_header);
  a.target = std::move(split->target);
  return a;
}

// ------------------------------------------------------------ connection

using PlainWs = websocket::stream<WriteBehind<tcp::socket>>;
using TlsWs = websocket::stream<WriteBehind<asio::ssl::stream<tcp::socket>>>;

// Written as whole seconds when it is a whole number of them.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

template <class Ws>
asio::awaitable<util::Result<void>> dial(Ws& ws, const WsAddress& a, const std::string& bearer,
                                         std::chrono::milliseconds limit) {
  // The request carries the authorization and nothing else of ours.
  ws.set_option(websocket::stream_base::decorator(
      [bearer](websocket::request_type& req) { req.set(beast::http::field::authorization, bearer); }));
  util::ws_dial::Target target{a.host, a.port, a.host_header, a.target, util::ws_dial::Budget::backend};
  auto dialed = co_await util::ws_dial::dial(ws, target, limit);
  if (!dialed.error) co_return util::Result<void>{};
  util::Error cause = dialed.expired ? util::Error("dial timed out after " + duration_text(limit))
                                     : util::Error(dialed.error.message());
  co_return std::unexpected(std::move(cause).context("WS handshake failed"));
}

// How a received close is logged: the close frame in debug form, or None.
std::string close_debug(const websocket::close_reason& r) {
  if (r.code == websocket::close_code::none) return "None";
  uint16_t c = r.code;
  std::string name;
  switch (c) {
    case 1000:
      name = "Normal";
      break;
    case 1001:
      name = "Away";
      break;
    case 1002:
      name = "Protocol";
      break;
    case 1003:
      name = "Unsupported";
      break;
    case 1005:
      name = "Status";
      break;
    case 1006:
      name = "Abnormal";
      break;
    case 1007:
      name = "Invalid";
      break;
    case 1008:
      name = "Policy";
      break;
    case 1009:
      name = "Size";
      break;
    case 1010:
      name = "Extension";
      break;
    case 1011:
      name = "Error";
      break;
    case 1012:
      name = "Restart";
      break;
    case 1013:
      name = "Again";
      break;
    case 1015:
      name = "Tls";
      break;
    default: {
      const char* kind = c < 1000 ? "Bad" : c < 3000 ? "Reserved" : c < 4000 ? "Iana" : c < 5000 ? "Library" : "Bad";
      name = std::string(kind) + "(" + std::to_string(c) + ")";
    }
  }
  return "Some(CloseFrame { code: " + name + ", reason: " + util::quoted(std::string_view(r.reason)) + " })";
}

template <class Ws>
asio::awaitable<error_code> write_message(Ws& ws, const WsMessage& m) {
  switch (m.kind) {
    case WsMessage::Kind::Text:
    case WsMessage::Kind::Binary: {
      ws.text(m.kind == WsMessage::Kind::Text);
      auto [ec, n] = co_await ws.async_write(asio::buffer(m.data), kTuple);
      co_return ec;
    }
    case WsMessage::Kind::Ping: {
      auto [ec] = co_await ws.async_ping(websocket::ping_data(m.data.substr(0, 125)), kTuple);
      co_return ec;
    }
    case WsMessage::Kind::Pong: {
      auto [ec] = co_await ws.async_pong(websocket::ping_data(m.data.substr(0, 125)), kTuple);
      co_return ec;
    }
    case WsMessage::Kind::Close: {
      auto [ec] = co_await ws.async_close(websocket::close_code::normal, kTuple);
      co_return ec;
    }
  }
  co_return error_code{};
}

// The only code that writes after the register frame, in queue order, until
// every sender is gone or a write fails. Whatever is queued when the writer
// wakes goes out in one socket write: the layer below holds the frames back
// until the batch is uncorked. A close waits for the peer's answer to its own
// frame, so it is never held back: it ends a batch and goes out alone.
template <class Ws>
asio::awaitable<void> writer_task(std::shared_ptr<Ws> ws, OutboundReceiver rx) {
  auto& wire = ws->next_layer();
  auto batchable = [](const std::optional<WsMessage>& m) { return m && m->kind != WsMessage::Kind::Close; };
  std::optional<WsMessage> held;  // taken from the queue, written next
  for (;;) {
    std::optional<WsMessage> m;
    if (held) {
      m = std::exchange(held, std::nullopt);
    } else {
      m = co_await rx.recv();
    }
    if (!m) break;
    error_code ec;
    std::optional<WsMessage> next = batchable(m) ? rx.try_recv() : std::nullopt;
    if (!next) {
      ec = co_await write_message(*ws, *m);  // alone: straight to the wire
    } else {
      wire.cork();
      ec = co_await write_message(*ws, *m);
      // At most a full queue's worth per batch: senders let in meanwhile go next time.
      for (size_t written = 1; !ec && next; ++written) {
        if (!batchable(next)) {
          held = std::move(next);
          break;
        }
        ec = co_await write_message(*ws, *next);
        next = written + 1 < kOutboundCapacity ? rx.try_recv() : std::nullopt;
      }
      // Flushed even after a failed message: it may hold Beast's answer to a close.
      auto [flush_ec, unused] = co_await wire.async_uncork(kTuple);
      if (!ec) ec = flush_ec;
    }
    if (ec) {
      // Aborted: the session's end closed the stream under the write. Not a failure.
      if (ec == asio::error::operation_aborted)
        logging::debug("WS write failed", {{"error", ec.message()}});
      else
        logging::warn("WS write failed", {{"error", ec.message()}});
      break;
    }
  }
  // Queued messages are dropped; every later send fails.
  rx.close();
}

struct PeriodicTask {
  Strand strand;
  std::shared_ptr<asio::cancellation_signal> cancel;
};

// Starts a periodic task on a strand of its own (a slow Codex probe must not
// stall the reader or the writer) so that teardown can cancel it.
PeriodicTask start_periodic(asio::awaitable<void> task) {
  PeriodicTask t{asio::make_strand(runtime::io()), std::make_shared<asio::cancellation_signal>()};
  // The signal must outlive the task's last step: its completion handler keeps it.
  asio::co_spawn(t.strand, std::move(task),
                 asio::bind_cancellation_slot(t.cancel->slot(), [keep = t.cancel](std::exception_ptr) {}));
  return t;
}

template <class Ws>
asio::awaitable<util::Result<void>> run_session(std::shared_ptr<Ws> ws, const WsAddress& address,
                                                const SessionOptions& options, std::string device_token,
                                                std::string device_id, std::string bearer) {
  const SessionSeams& seams = options.seams;
  const SessionTimings& timings = options.timings;
  if (auto r = co_await dial(*ws, address, bearer, timings.dial); !r) co_return r;
  ws->read_message_max(timings.max_inbound_message);
  ws->auto_fragment(false);  // one frame per message
  // Masked writes go out one buffer at a time: 4 KiB (the default) would
  // cost hundreds of socket writes per 2.67 MB upload chunk.
  ws->write_buffer_bytes(256 * 1024);
  // After a close frame Beast waits for the backend to drop the connection:
  // after answering the backend's close, and after its own close on a frame
  // that breaks the protocol (it then tears down at once). Either wait ends
  // at `close_wait`, from the backend's close frame or from the teardown,
  // by dropping the connection ourselves.
  auto got_close = std::make_shared<bool>(false);
  auto close_wait =
      std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto bound_close = [ws_weak = std::weak_ptr<Ws>(ws), close_wait, limit = timings.close_wait] {
    if (close_wait->expiry() != asio::steady_timer::time_point::max()) return;  // running or run out
    close_wait->expires_after(limit);
    close_wait->async_wait([ws_weak](error_code ec) {
      auto ws = ws_weak.lock();
      if (ec || !ws) return;
      error_code ignored;
      beast::get_lowest_layer(*ws).close(ignored);
    });
  };
  ws->control_callback([got_close, bound_close](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close || *got_close) return;
    *got_close = true;
    bound_close();
  });
  ws->next_layer().on_teardown(bound_close);

  logging::info("WS connected, sending register frame");
  frame::RegisterFrame reg;
  reg.device_id = device_id;
  reg.capabilities = frame::agent_capabilities();
  auto detect = seams.codex_detect;  // on the blocking pool: it waits on the CLI for seconds
  auto detected = co_await runtime::try_blocking(std::move(detect));
  // The pool could not run it: registered as not found.
  if (!detected) logging::warn("Codex detection failed", {{"error", detected.error()}});
  codex_service::CodexStatus codex = detected ? std::move(*detected) : codex_service::CodexStatus{};
  bool ax = seams.accessibility();
  bool sr = seams.screen_recording();
  reg.tcc = frame::TccStatus{ax, sr, {}};
  if (codex.installed || codex.session_count > 0) reg.codex = std::move(codex);
  std::string text;
  try {
    text = frame::encode(reg);
  } catch (const std::exception& e) {
    co_return std::unexpected(util::Error(e.what()).context("register encode"));
  }
  ws->text(true);
  if (auto [ec, n] = co_await ws->async_write(asio::buffer(text), kTuple); ec) {
    co_return std::unexpected(util::Error(ec.message()).context("register send"));
  }

  // Nothing is read or sent while the backend settles.
  asio::steady_timer settle(co_await asio::this_coro::executor, timings.settle);
  co_await settle.async_wait(kTuple);

  auto queue = make_outbound_queue(timings.queue_capacity);
  if (seams.watch_queue) seams.watch_queue(queue.receiver.observer());
  std::vector<PeriodicTask> periodic;
  periodic.push_back(start_periodic(heartbeat_task(queue.sender, timings.heartbeat)));
  periodic.push_back(
      start_periodic(tcc_update_task(queue.sender, timings.tcc_update, seams.accessibility, seams.screen_recording)));
  periodic.push_back(start_periodic(codex_update_task(queue.sender, timings.codex_update, seams.codex_detect)));
  periodic.push_back(start_periodic(codex_rollout_task(queue.sender, timings.codex_rollout, seams.poll_rollouts)));

  auto strand = co_await asio::this_coro::executor;
  auto writer_done = std::make_shared<bool>(false);
  auto writer_wait = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
  asio::co_spawn(strand, writer_task(ws, std::move(queue.receiver)), [writer_done, writer_wait](std::exception_ptr) {
    *writer_done = true;
    writer_wait->cancel();
  });

  SessionContext ctx{std::move(device_token), std::move(queue.sender), &seams};
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, kTuple);
    // A close frame ends the session as a close even when dropping the
    // connection afterwards went wrong.
    if (ec == websocket::error::closed || (ec && *got_close)) {
      logging::info("Backend closed WS", {{"reason", close_debug(ws->reason())}});
      break;
    }
    if (ec) {
      logging::warn("WS read error", {{"error", ec.message()}});
      break;
    }
    if (ws->got_text()) {
      auto data = buffer.cdata();
      std::string_view msg(static_cast<const char*>(data.data()), data.size());
      if (auto r = co_await handle_text(msg, ctx); !r) {
        logging::warn("frame handler error", {{"error", r.error().short_text()}});
      }
    } else {
      logging::debug("ignoring binary frame");
    }
    buffer.clear();
    // Do not keep a huge message's buffer for the rest of the session.
    if (buffer.capacity() > (size_t{1} << 20)) buffer.shrink_to_fit();
  }

  close_wait->cancel();
  ws->control_callback();
  ws->next_layer().on_teardown(nullptr);

  // Teardown: stop the periodic tasks, give up our sender, and let the
  // writer carry what running tasks still hand over.
  for (auto& t : periodic) {
    asio::dispatch(t.strand, [cancel = t.cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }
  ctx.tx.reset();
  if (!*writer_done) co_await writer_wait->async_wait(kTuple);
  co_return util::Result<void>{};
}

asio::awaitable<util::Result<void>> session_body(SessionOptions options, std::string device_token,
                                                 std::string device_id) {
  std::string url = options.seams.ws_url();
  logging::info("Dialing backend WS", {{"url", url}});
  auto address = parse_address(url);
  if (!address) co_return std::unexpected(std::move(address.error()).context("Bad WS URL"));
  std::string bearer = "Bearer " + device_token;
  if (!util::http::valid_header_value(bearer)) {
    co_return std::unexpected(util::Error("failed to parse header value").context("Bearer header build failed"));
  }
  auto ex = co_await asio::this_coro::executor;
  if (address->scheme == "ws") {
    auto ws = std::make_shared<PlainWs>(ex);
    co_return co_await run_session(ws, *address, options, std::move(device_token), std::move(device_id), bearer);
  }
  if (address->scheme == "wss") {
    asio::ssl::context tls = util::ws_dial::client_context();
    auto ws = std::make_shared<TlsWs>(ex, tls);
    co_return co_await run_session(ws, *address, options, std::move(device_token), std::move(device_id), bearer);
  }
  co_return std::unexpected(util::Error("URL error: URL scheme not supported").context("WS handshake failed"));
}

// The session's own steps (dial, register, read loop) and its writer run on
// one thread of their own, as the main thread runs them under `connect`;
// tool calls and the periodic senders run on the runtime's workers. A
// single-threaded context hands work between reader and writer without
// locks or wake-ups. The thread owns that context outright: it makes it,
// runs it and destroys it, and nothing outside ever touches it. The outcome
// goes to `handler` on the caller's own executor, which is kept busy until
// then so a caller running its own context does not run out of work. The
// thread is placed in `out` for joining (left empty when it could not be
// started) before the session begins, so before the outcome can arrive.
template <class Handler>
void run_on_own_thread(asio::awaitable<util::Result<void>> body, Handler handler, std::thread& out) {
  auto caller = asio::get_associated_executor(handler);
  struct Shared {
    asio::awaitable<util::Result<void>> body;
    Handler handler;
    asio::executor_work_guard<decltype(caller)> work;
  };
  auto shared = std::make_shared<Shared>(Shared{std::move(body), std::move(handler), asio::make_work_guard(caller)});
  auto deliver = [](Shared& s, std::exception_ptr ep, util::Result<void> r) {
    auto work = std::move(s.work);
    asio::post(work.get_executor(),
               [h = std::move(s.handler), ep, r = std::move(r)]() mutable { std::move(h)(ep, std::move(r)); });
  };
  std::promise<void> placed;
  try {
    out = std::thread([shared, deliver, in_place = placed.get_future()] {
      in_place.wait();
      asio::io_context ctx(1);
      asio::co_spawn(ctx, std::move(shared->body), [shared, deliver](std::exception_ptr ep, util::Result<void> r) {
        deliver(*shared, ep, std::move(r));
      });
      ctx.run();  // until the session's last handler has run
    });
  } catch (const std::system_error& e) {
    deliver(*shared, nullptr, std::unexpected(util::Error(e.what()).context("session thread")));
    return;
  }
  placed.set_value();
}

}  // namespace

SessionOptions default_session_options() {
  SessionOptions o;
  o.seams.ws_url = [] { return config::ws_url(); };
  o.seams.backend_url = [] { return config::backend_url(); };
  o.seams.accessibility = [] { return platform::ax_is_process_trusted(); };
  o.seams.screen_recording = [] { return mac_screen_recording_preflight() != 0; };
  o.seams.codex_detect = [] { return codex_service::detect(); };
  o.seams.poll_rollouts = [](codex_service::RolloutBaseline& b) { return codex_service::poll_changed_rollouts(b); };
  return o;
}

asio::awaitable<util::Result<void>> run_one_session_with(SessionOptions options, std::string device_token,
                                                         std::string device_id) {
  const auto thread_end = options.timings.thread_end;
  // Whoever claims the thread first joins it (the pool job) or lets it go
  // (this coroutine, when the job cannot run or runs late): a std::thread
  // still joinable is never destroyed, whatever happens to this frame.
  struct Ending {
    std::thread thread;
    std::atomic<bool> claimed{false};
    void let_go() {
      if (!claimed.exchange(true) && thread.joinable()) thread.detach();
    }
    ~Ending() { let_go(); }
  };
  auto ending = std::make_shared<Ending>();
  auto [ep, result] = co_await asio::async_initiate<decltype(kTuple), void(std::exception_ptr, util::Result<void>)>(
      [&thread = ending->thread](auto handler, asio::awaitable<util::Result<void>> body) {
        run_on_own_thread(std::move(body), std::move(handler), thread);
      },
      kTuple, session_body(std::move(options), std::move(device_token), std::move(device_id)));
  // The thread has handed over its outcome and only winds down. Joining it
  // (on the blocking pool) orders its end, per-thread cleanup included,
  // before whatever the caller does next.
  if (ending->thread.joinable()) {
    auto job = [ending] {
      if (!ending->claimed.exchange(true)) ending->thread.join();
    };
    try {
      co_await runtime::spawn_blocking_within(thread_end, std::move(job));
    } catch (const std::exception& e) {
      logging::debug("session thread left to end on its own", {{"error", e.what()}});
    }
    // A no-op once the job has joined; otherwise the thread ends on its own.
    ending->let_go();
  }
  if (ep) std::rethrow_exception(ep);
  co_return std::move(result);
}

asio::awaitable<util::Result<void>> run_one_session(std::string device_token, std::string device_id) {
  co_return co_await run_one_session_with(default_session_options(), std::move(device_token), std::move(device_id));
}

}  // namespace ws_client
