// The one way the agent opens a WebSocket client connection (the backend
// session and the phone relay): name lookup, TCP, TLS with the trusted roots,
// the server name and the certificate's host or address checked, and the
// upgrade, all within one limit. The lookup runs on the blocking pool and is
// abandoned at the limit, so a name that never resolves costs the limit and
// no more. An address literal needs no lookup. Include only from .cpp files.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace util::ws_dial {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Whose lookups an abandoned one counts against. Each has its own cap, so
// names the relay is sent to that never resolve cannot keep the agent from
// reaching its backend.
enum class Budget { backend, relay };

struct Target {
  std::string host;         // looked up, sent as the server name and checked against the certificate
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // the authority as written
  std::string target;       // path and query, at least "/"
  Budget budget = Budget::backend;
};

struct Outcome {
  boost::system::error_code error;  // of the step that failed; timed_out when the limit ran out
  bool expired = false;             // the limit ran out before the dial ended
  std::string refused;              // the pool's reason when it could not run the lookup, else empty
};

// A TLS client context with the roots of util::trusted_roots(). A root that
// cannot be loaded only shows as a failed verification later.
boost::asio::ssl::context client_context();

// Tests only: called on the lookup's worker with the host just before the
// name is looked up (a test stalls lookups here). Taken when a lookup starts;
// an address literal is never looked up.
void set_lookup_hook(std::function<void(const std::string& host)> hook);

namespace detail {

// The limit over a whole dial. At expiry the lookup is abandoned, the connect
// is cancelled (no further address is tried) and the socket is closed under
// TLS and the upgrade. The expiry runs on the dialling coroutine's executor,
// which must be a single thread or a strand.
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& ex, std::chrono::milliseconds limit,
           boost::asio::ip::tcp::socket& socket);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const;
  // For the lookup and the connect, one after the other.
  boost::asio::cancellation_slot slot();
  // Stops the limit; its expiry wins over the steps' own outcome.
  Outcome finish(Outcome steps);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Lookup, connect and, when `tls` is given, the TLS handshake with the host
// checked, within `deadline`. `expired` is left for finish() to set.
boost::asio::awaitable<Outcome> open_transport(Deadline& deadline, boost::asio::ip::tcp::socket& socket, TlsStream* tls,
                                               const Target& target);

// The TLS layer of a stream stack, or null when it runs on plain TCP.
template <class Layer>
TlsStream* tls_layer(Layer& layer) {
  if constexpr (std::is_same_v<Layer, TlsStream>) {
    return &layer;
  } else if constexpr (std::is_same_v<Layer, boost::asio::ip::tcp::socket>) {
    return nullptr;
  } else {
    return tls_layer(layer.next_layer());
  }
}

}  // namespace detail

// Dials `target` with the WebSocket `ws` (Beast, over TCP or TLS over TCP,
// with any layers between), options such as a request decorator set. Nagle
// stays on.
template <class Ws>
boost::asio::awaitable<Outcome> dial(Ws& ws, const Target& target, std::chrono::milliseconds limit) {
  auto& socket = boost::beast::get_lowest_layer(ws);
  detail::Deadline deadline(co_await boost::asio::this_coro::executor, limit, socket);
  Outcome steps = co_await detail::open_transport(deadline, socket, detail::tls_layer(ws.next_layer()), target);
  if (!steps.error && !deadline.expired()) {
    auto [hec] = co_await ws.async_handshake(target.host_header, target.target,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
    steps.error = hec;
  }
  co_return deadline.finish(std::move(steps));
}

}  // namespace util::ws_dial
