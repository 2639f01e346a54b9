#include "util/ws_dial.h"

#include <net/if.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "util/deadline.h"
#include "util/runtime_async.h"
#include "util/trusted_roots.h"

namespace util::ws_dial {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct LookupHook {
  std::mutex mu;
  std::function<void(const std::string&)> hook;
};
LookupHook& lookup_hook() {
  static auto* h = new LookupHook;
  return *h;
}

struct Found {
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  std::string refused;  // the pool's reason when it could not run the lookup
};

// Failures of the dial's own checks, before anything reaches the network.
enum class DialError { lookups_pending = 1, peer_unchecked };

class DialCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ws_dial"; }
  std::string message(int ev) const override {
    switch (static_cast<DialError>(ev)) {
      case DialError::lookups_pending:
        return "Too many name lookups still unanswered";
      case DialError::peer_unchecked:
        return "The certificate cannot be checked against the host";
    }
    return "ws_dial error";
  }
};

error_code make_error(DialError e) {
  static const DialCategory category;
  return {static_cast<int>(e), category};
}

// Lookups abandoned at a dial's limit still hold a pool thread each until the
// resolver answers. Past kMaxAbandonedLookups of its budget a dial fails at
// once instead of starting another one, so names that never resolve cannot
// pile up threads, and one budget's names cannot use up another's.
constexpr size_t kMaxAbandonedLookups = 4;

struct AbandonedLookups {
  std::mutex mu;
  std::array<size_t, 2> count{};  // by Budget
};
AbandonedLookups& abandoned_lookups() {
  static auto* a = new AbandonedLookups;
  return *a;
}

// One lookup's standing, under AbandonedLookups::mu.
struct LookupMark {
  bool over = false;       // the job ran, or was dropped unrun
  bool abandoned = false;  // counted in AbandonedLookups::count
};

// Held by the job alone: marks the lookup over when the job is gone, run or not.
struct LookupEnd {
  LookupEnd(std::shared_ptr<LookupMark> m, Budget b) : mark(std::move(m)), budget(b) {}
  LookupEnd(const LookupEnd&) = delete;
  LookupEnd& operator=(const LookupEnd&) = delete;
  std::shared_ptr<LookupMark> mark;
  Budget budget;
  ~LookupEnd() {
    auto& a = abandoned_lookups();
    std::lock_guard lock(a.mu);
    mark->over = true;
    if (mark->abandoned) --a.count[static_cast<size_t>(budget)];
  }
};

// An address literal, or nothing. An IPv6 zone is read as the resolver
// (getaddrinfo) reads it: an interface's name only for a link-local address
// (`fe80::1%eth0`, and link- and interface-local multicast), else a number
// (`::1%1`). A zone it refuses (`::1%lo`, `fe80::1%nosuch0`) is left to it,
// which answers that the host is not found.
std::optional<asio::ip::address> literal_address(const std::string& host) {
  error_code ec;
  const size_t percent = host.find('%');
  if (percent == std::string::npos) {
    auto address = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return address;
  }
  auto v6 = asio::ip::make_address_v6(host.substr(0, percent), ec);
  if (ec) return std::nullopt;
  const std::string zone = host.substr(percent + 1);
  uint32_t scope = 0;
  if (v6.is_link_local() || v6.is_multicast_link_local() || v6.is_multicast_node_local())
    scope = if_nametoindex(zone.c_str());
  if (scope == 0) {
    const char* end = zone.data() + zone.size();
    auto [at, perr] = std::from_chars(zone.data(), end, scope);
    if (zone.empty() || perr != std::errc{} || at != end) return std::nullopt;
  }
  v6.scope_id(scope);
  return asio::ip::address(v6);
}

// The endpoint of an address literal with a numeric port, which needs no
// lookup, or nothing.
std::optional<tcp::endpoint> literal_endpoint(const Target& t) {
  auto address = literal_address(t.host);
  if (!address) return std::nullopt;
  uint16_t port = 0;
  const char* end = t.port.data() + t.port.size();
  auto [at, perr] = std::from_chars(t.port.data(), end, port);
  if (perr != std::errc{} || at != end || t.port.empty()) return std::nullopt;
  return tcp::endpoint(*address, port);
}

// The name lookup, on the blocking pool. When the limit runs out first the
// awaiting dial goes on at once and this job's late answer is dropped.
asio::awaitable<Found> lookup(detail::Deadline& deadline, const Target& t) {
  if (auto literal = literal_endpoint(t)) co_return Found{{}, {*literal}, {}};
  const size_t budget = static_cast<size_t>(t.budget);
  std::function<void(const std::string&)> hook;
  {
    auto& h = lookup_hook();
    std::lock_guard lock(h.mu);
    hook = h.hook;
  }
  auto mark = std::make_shared<LookupMark>();
  {
    auto& a = abandoned_lookups();
    std::lock_guard lock(a.mu);
    if (a.count[budget] >= kMaxAbandonedLookups) co_return Found{make_error(DialError::lookups_pending), {}, {}};
  }
  auto end = std::make_shared<LookupEnd>(mark, t.budget);
  auto job = [host = t.host, port = t.port, hook = std::move(hook), end = std::move(end)] {
    if (hook) hook(host);
    // Asio's own resolver lookups share one thread per context, where a slow
    // name holds up every later one: this one is the job's alone.
    asio::io_context own;
    tcp::resolver resolver(own);
    Found f;
    auto results = resolver.resolve(host, port, f.ec);
    for (const auto& r : results) f.endpoints.push_back(r.endpoint());
    return f;
  };
  auto ex = co_await asio::this_coro::executor;
  auto [ep, found] = co_await asio::co_spawn(ex, runtime::spawn_blocking(std::move(job)),
                                             asio::bind_cancellation_slot(deadline.slot(), kTuple));
  if (deadline.expired()) {
    auto& a = abandoned_lookups();
    std::lock_guard lock(a.mu);
    if (!mark->over) {
      mark->abandoned = true;
      ++a.count[budget];
    }
  }
  if (!ep) co_return found;
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    co_return Found{e.code(), {}, {}};
  } catch (const std::system_error& e) {
    // The pool could not run the lookup (no thread can start): its own reason, not a resolver's.
    co_return Found{e.code(), {}, e.what()};
  } catch (const std::exception& e) {
    co_return Found{asio::error::host_not_found_try_again, {}, e.what()};
  } catch (...) {
    co_return Found{asio::error::host_not_found_try_again, {}, {}};
  }
}

// The server name, and the certificate checked against the host name or, for
// an address literal, against the address. An address's zone (`fe80::1%eth0`)
// only picks the interface: the certificate names the address without it.
// Fails when the name or the address to check cannot be set: the chain alone
// would then be checked.
error_code expect_peer(TlsStream& tls, const std::string& host) {
  SSL* ssl = tls.native_handle();
  error_code not_ip;
  asio::ip::make_address(host, not_ip);
  bool set = false;
  if (!not_ip) {
    std::string address = host.substr(0, host.find('%'));
    set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.c_str()) == 1;
  } else {
    set = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!set) return make_error(DialError::peer_unchecked);
  error_code ec;
  tls.set_verify_mode(asio::ssl::verify_peer, ec);
  return ec;
}

}  // namespace

asio::ssl::context client_context() {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  const TrustedRoots roots = trusted_roots();
  error_code ec;
  if (!roots.file.empty()) ctx.load_verify_file(roots.file, ec);
  if (!roots.dir.empty()) ctx.add_verify_path(roots.dir, ec);
  return ctx;
}

void set_lookup_hook(std::function<void(const std::string& host)> hook) {
  auto& h = lookup_hook();
  std::lock_guard lock(h.mu);
  h.hook = std::move(hook);
}

namespace detail {

// Shared with the timer's handler, which may run after the dial has ended.
struct Deadline::State {
  explicit State(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  tcp::socket* socket = nullptr;  // valid while the dial runs (!done)
  bool expired = false, done = false;
};

Deadline::Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds limit, tcp::socket& socket)
    : state_(std::make_shared<State>(ex)) {
  state_->socket = &socket;
  if (auto at = util::deadline_after(limit)) {
    state_->timer.expires_at(*at);
  } else {
    state_->timer.expires_at(asio::steady_timer::time_point::max());
  }
  state_->timer.async_wait([s = state_](error_code ec) {
    if (ec || s->done) return;
    s->expired = true;
    error_code ignored;
    s->socket->close(ignored);
    // Last: an abandoned lookup resumes the dial inline, which may end it and free the socket.
    s->cancel.emit(asio::cancellation_type::terminal);
  });
}

Deadline::~Deadline() {
  state_->done = true;
  state_->timer.cancel();
}

bool Deadline::expired() const { return state_->expired; }

asio::cancellation_slot Deadline::slot() { return state_->cancel.slot(); }

Outcome Deadline::finish(Outcome steps) {
  state_->done = true;
  state_->timer.cancel();
  if (state_->expired) return Outcome{asio::error::timed_out, true, {}};
  steps.expired = false;
  return steps;
}

asio::awaitable<Outcome> open_transport(Deadline& deadline, tcp::socket& socket, TlsStream* tls, const Target& target) {
  Found found = co_await lookup(deadline, target);
  if (found.ec || deadline.expired()) co_return Outcome{found.ec, false, std::move(found.refused)};
  auto [ec, ep] =
      co_await asio::async_connect(socket, found.endpoints, asio::bind_cancellation_slot(deadline.slot(), kTuple));
  if (ec || deadline.expired() || !tls) co_return Outcome{ec, false, {}};
  if (auto pec = expect_peer(*tls, target.host)) co_return Outcome{pec, false, {}};
  auto [tec] = co_await tls->async_handshake(asio::ssl::stream_base::client, kTuple);
  co_return Outcome{tec, false, {}};
}

}  // namespace detail

}  // namespace util::ws_dial
