#include "ws_client/xai_auth/xai_auth.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include "frame/frame.h"
#include "platform/programs.h"
#include "util/base64.h"
#include "util/child.h"
#include "util/fd.h"
#include "util/http.h"
#include "util/json.h"
#include "util/json_record.h"
#include "util/log.h"
#include "util/runtime_async.h"
#include "util/text.h"
#include "util/url.h"

namespace ws_client::xai_auth {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using util::Result;

namespace {

constexpr size_t kVerifierBytes = 48;
constexpr size_t kStateBytes = 24;
constexpr size_t kRequestReadMax = 4096;
constexpr size_t kExcerptChars = 300;
// The discovery, token and hand-over answers are small JSON documents; one
// longer than this is not one of them, and is not held in memory.
constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

// The page the browser shows on /callback: one look around a title and a message.
std::string callback_page(std::string_view title, std::string_view message_html) {
  std::string out =
      "<!doctype html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<title>";
  out += title;
  out +=
      "</title>\n"
      "<style>\n"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#0f0f0f;color:#f5f5f5;font-family:-apple-system,BlinkMacSystemFont,system-ui,sans-serif;"
      "font-size:16px;line-height:1.5}\n"
      ".box{text-align:center;padding:32px}\n"
      "h1{font-size:20px;margin:0 0 8px}\n"
      "p{margin:0;color:#a3a3a3}\n"
      "</style>\n"
      "</head>\n"
      "<body><div class=\"box\">";
  out += message_html;
  out +=
      "</div></body>\n"
      "</html>\n";
  return out;
}

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

std::string b64url(std::string_view bytes) { return util::base64::encode(bytes, util::base64::Alphabet::UrlSafeNoPad); }

Result<std::string> random_text(size_t n, const std::string& source) {
  std::string bytes(n, '\0');
  auto span = std::span<unsigned char>(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  if (auto ok = getrandom(span, source); !ok) return std::unexpected(ok.error());
  return b64url(bytes);
}

// The first `n` characters of a body, as text.
std::string excerpt(std::string_view body) {
  std::string text = util::lossy_utf8(body);
  size_t i = 0, chars = 0;
  while (i < text.size() && chars < kExcerptChars) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return text.substr(0, std::min(i, text.size()));
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// A body whose read failed counts as empty.
std::string body_or_empty(const util::http::Response& r) { return r.body_error ? std::string() : r.body; }

// The endpoints must be HTTPS (discovery refuses any other), and so must every
// redirect they answer with: the code and the verifier never go in the clear.
Result<void> https_only(const std::string& url) {
  if (util::http::url_scheme(url) == "https") return {};
  return util::fail("refusing to follow a redirect off https: " + url);
}

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// ---------------------------------------------------------------- listener

struct Request {
  std::string path;
  std::string query;
};

Request parse_request(std::string_view raw) {
  std::string text = util::lossy_utf8(raw);
  std::string_view line = text;
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The second whitespace-separated word.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  std::string_view target = words.size() >= 2 ? words[1] : std::string_view();
  Request r;
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  return r;
}

std::string page_answer(std::string_view page) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(page.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += page;
  return out;
}

using Clock = std::chrono::steady_clock;

// Waits for `op` until `deadline`; false when the time came first.
template <class Op>
asio::awaitable<bool> before(Clock::time_point deadline, Op op) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  auto first = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return first.index() == 0;
}

// One read of at most 4096 bytes within the deadline; empty when it fails.
asio::awaitable<std::string> read_request(tcp::socket& sock, Clock::time_point deadline) {
  std::string buf(kRequestReadMax, '\0');
  size_t got = 0;
  auto read = [&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (!ec) got = n;
  };
  auto op = read();
  co_await before(deadline, std::move(op));
  buf.resize(got);
  co_return buf;
}

asio::awaitable<void> write_answer(tcp::socket& sock, std::string_view answer, Clock::time_point deadline) {
  auto write = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  };
  auto op = write();
  co_await before(deadline, std::move(op));
  error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, const Settings& s) {
  auto bind_failed = [&](const error_code& ec) {
    return std::unexpected(
        util::Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")")
            .context("bind " + s.loopback_host + ":" + std::to_string(s.port) + " failed (port in use?)"));
  };
  error_code ec;
  auto addr = asio::ip::make_address(s.loopback_host, ec);
  if (ec) return bind_failed(ec);
  tcp::acceptor acc(ex);
  tcp::endpoint ep(addr, s.port);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return bind_failed(ec);
  return acc;
}

// Serves the loopback redirect until /callback comes or the time is up:
// other paths get 404 and the wait goes on; /callback gets a page and ends
// it, and the listener closes.
asio::awaitable<Result<std::string>> await_callback(tcp::acceptor& acc, std::string expected_state, const Settings& s) {
  const auto deadline = Clock::now() + s.callback_limit;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (Clock::now() >= deadline) {
      error_code ignored;
      acc.close(ignored);
      co_return util::fail("xAI OAuth callback timed out after " + std::to_string(s.callback_limit.count()) + "s");
    }
    tcp::socket sock(ex);
    error_code accept_ec;
    auto accept = [&]() -> asio::awaitable<void> {
      auto [ec] = co_await acc.async_accept(sock, asio::as_tuple(asio::use_awaitable));
      accept_ec = ec;
    };
    auto op = accept();
    if (!co_await before(deadline, std::move(op))) continue;  // the limit: reported at the top
    if (accept_ec) {
      error_code ignored;
      acc.close(ignored);
      co_return util::fail("listener accept: " + accept_ec.message() + " (os error " +
                           std::to_string(accept_ec.value()) + ")");
    }
    // A connection that says nothing cannot hold the wait past its own limit.
    const auto read_deadline = std::min(deadline, Clock::now() + s.read_limit);
    std::string raw = co_await read_request(sock, read_deadline);
    Request req = parse_request(raw);
    const auto write_deadline = Clock::now() + s.read_limit;
    if (req.path != kCallbackPath) {
      co_await write_answer(sock, kNotFound, write_deadline);
      continue;
    }
    auto code = check_callback(parse_callback_query(req.query), expected_state);
    const std::string answer = page_answer(code ? signed_in_page() : failed_page());
    co_await write_answer(sock, answer, write_deadline);
    error_code ignored;
    acc.close(ignored);
    co_return code;
  }
}

// Runs `open` with the address (no shell) and waits for it to exit; its
// status does not matter, only whether it started.
asio::awaitable<Result<void>> open_browser(const std::string& url) {
  util::child::Spec spec;
  spec.program = platform::program_path("open");
  spec.args = {url};
  spec.in = util::child::Stdio::Null;
  spec.out = util::child::Stdio::Null;
  spec.err = util::child::Stdio::Null;
  auto child = util::child::spawn(spec);
  if (!child)
    co_return std::unexpected(std::move(child.error()).context("failed to spawn `open` for xAI authorize URL"));
  co_await child->wait();
  co_return Result<void>{};
}

template <class T>
Result<T> pool_failed(std::string_view step) {
  return std::unexpected(util::Error("background task failed").context(std::string(step)));
}

}  // namespace

// ---------------------------------------------------------------- pieces

Result<void> getrandom(std::span<unsigned char> buf, const std::string& source) {
  auto fd = util::open_at(AT_FDCWD, source.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd) return std::unexpected(util::os_error(fd.error()).context("/dev/urandom open"));
  auto filled = util::read_full(fd->get(), std::span(reinterpret_cast<char*>(buf.data()), buf.size()));
  if (!filled || *filled < buf.size()) {
    util::Error e = filled ? util::Error("unexpected end of file") : util::os_error(filled.error());
    return std::unexpected(std::move(e).context("/dev/urandom read"));
  }
  return {};
}

std::string challenge_of(std::string_view verifier) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr);
  return b64url(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<PkcePair> make_pkce_pair(const std::string& source) {
  auto verifier = random_text(kVerifierBytes, source);
  if (!verifier) return std::unexpected(verifier.error());
  std::string challenge = challenge_of(*verifier);
  return PkcePair{std::move(*verifier), std::move(challenge)};
}

std::string authorize_url(const std::string& authorization_endpoint, const std::string& client_id,
                          const std::string& redirect_uri, const std::string& challenge, const std::string& state) {
  return authorization_endpoint + "?client_id=" + client_id +
         "&response_type=code&redirect_uri=" + util::percent_encode(redirect_uri) +
         "&scope=" + util::percent_encode(kScope) + "&code_challenge=" + util::percent_encode(challenge) +
         "&code_challenge_method=S256&state=" + util::percent_encode(state);
}

Result<Discovery> parse_discovery(std::string_view body) {
  using util::json_record::Field;
  using util::json_record::Kind;
  static constexpr Field kFields[] = {{"authorization_endpoint", Kind::String}, {"token_endpoint", Kind::String}};
  auto doc = util::json_record::parse(body);
  if (!doc) return std::unexpected(doc.error());
  auto v = util::json_record::read(*doc, "", "Discovery", kFields);
  if (!v) return std::unexpected(v.error());
  Discovery d{(*v)[0].value->get<std::string>(), (*v)[1].value->get<std::string>()};
  // The authorize address reaches a command and the token address gets the
  // code and verifier: both must be TLS addresses.
  if (!d.authorization_endpoint.starts_with("https://")) return util::fail("authorization_endpoint is not https");
  if (!d.token_endpoint.starts_with("https://")) return util::fail("token_endpoint is not https");
  return d;
}

Result<TokenResponse> parse_token_response(std::string_view body) {
  using util::json_record::Field;
  using util::json_record::Kind;
  static constexpr Field kFields[] = {{"access_token", Kind::String},
                                      {"refresh_token", Kind::DefaultString},
                                      {"id_token", Kind::DefaultString},
                                      {"token_type", Kind::DefaultString}};
  auto doc = util::json_record::parse(body);
  if (!doc) return std::unexpected(doc.error());
  auto v = util::json_record::read(*doc, "", "TokenResponse", kFields);
  if (!v) return std::unexpected(v.error());
  TokenResponse t;
  t.access_token = (*v)[0].value->get<std::string>();
  if ((*v)[1].value) t.refresh_token = (*v)[1].value->get<std::string>();
  if ((*v)[2].value) t.id_token = (*v)[2].value->get<std::string>();
  if ((*v)[3].value) t.token_type = (*v)[3].value->get<std::string>();
  if (doc->value.is_object()) {
    if (doc->duplicates.contains({"", "expires_in"})) return util::fail("duplicate field `expires_in`");
    auto it = doc->value.find("expires_in");
    if (it != doc->value.end()) {
      if (!it->is_number_unsigned()) return util::fail("invalid type: " + it->dump() + ", expected u64");
      t.expires_in = it->get<uint64_t>();
    }
  }
  return t;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = head;
  if (frac != 0) {
    char digits[16];
    if (frac % 1'000'000 == 0) {
      std::snprintf(digits, sizeof digits, ".%03lld", static_cast<long long>(frac / 1'000'000));
    } else if (frac % 1'000 == 0) {
      std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(frac / 1'000));
    } else {
      std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    }
    out += digits;
  }
  out += "+00:00";
  return out;
}

AuthJson make_auth_json(const TokenResponse& tokens, std::chrono::system_clock::time_point now) {
  int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Saturates instead of overflowing on an absurd lifetime.
  int64_t expires_at = (now_s >= 0 && tokens.expires_in > static_cast<uint64_t>(kMax - now_s))
                           ? kMax
                           : now_s + static_cast<int64_t>(std::min<uint64_t>(tokens.expires_in, kMax));
  return AuthJson{tokens.access_token, tokens.refresh_token, tokens.id_token,
                  tokens.token_type,   expires_at,           rfc3339(now)};
}

std::string sidecar_push_body(const AuthJson& a) {
  util::ordered_json auth = util::ordered_json::object();
  auth["access_token"] = a.access_token;
  auth["refresh_token"] = a.refresh_token;
  auth["id_token"] = a.id_token;
  auth["token_type"] = a.token_type;
  auth["expires_at"] = a.expires_at;
  auth["last_refresh"] = a.last_refresh;
  util::ordered_json push = util::ordered_json::object();
  push["auth_json"] = std::move(auth);
  return util::dump(push);
}

CallbackQuery parse_callback_query(std::string_view query) {
  CallbackQuery q;
  size_t i = 0;
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(i, amp - i);
    i = amp + 1;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = piece.substr(0, eq);
    // A form value's decoded bytes are read lossily.
    std::string value = util::lossy_utf8(util::form_decode(piece.substr(eq + 1)));
    if (key == "code") {
      q.code = std::move(value);
    } else if (key == "state") {
      q.state = std::move(value);
    } else if (key == "error") {
      q.error = std::move(value);
    }
  }
  return q;
}

Result<std::string> check_callback(const CallbackQuery& q, std::string_view expected_state) {
  if (q.error) return util::fail("xAI returned error: " + *q.error);
  if (!q.state || *q.state != expected_state) return util::fail("state mismatch — possible CSRF; aborting");
  if (!q.code) return util::fail("callback missing code");
  return *q.code;
}

std::string_view signed_in_page() {
  static const std::string page =
      callback_page("Signed in", "<h1>Signed in with xAI</h1><p>You can close this window.</p>");
  return page;
}

// For a callback the agent refuses (an error from xAI, a missing or different
// state, no code): the browser must not claim success.
std::string_view failed_page() {
  static const std::string page =
      callback_page("Sign-in failed",
                    "<h1>xAI sign-in failed</h1><p>Go back to the app and try again. You can close this window.</p>");
  return page;
}

// ---------------------------------------------------------------- HTTP steps

Result<Discovery> discover(util::http::Client& client, const Settings& s) {
  util::http::Request req;
  req.url = s.discovery_url;
  req.timeout = s.http_timeout;
  req.max_body = kMaxAnswerBytes;
  req.url_check = https_only;
  auto r = client.send(req);
  if (!r) return std::unexpected(std::move(r.error()).context("xAI discovery GET failed"));
  if (!is_2xx(r->status)) return util::fail("xAI discovery non-2xx: " + util::http::status_text(r->status));
  if (r->body_error) return std::unexpected(std::move(*r->body_error).context("xAI discovery JSON parse"));
  return util::with_context(parse_discovery(r->body), "xAI discovery JSON parse");
}

Result<TokenResponse> exchange_code(util::http::Client& client, const std::string& token_endpoint,
                                    const std::string& code, const std::string& redirect_uri,
                                    const std::string& verifier, const Settings& s) {
  util::http::Request req;
  req.method = "POST";
  req.url = token_endpoint;
  req.timeout = s.http_timeout;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "grant_type=authorization_code&code=" + util::percent_encode(code) +
             "&redirect_uri=" + util::percent_encode(redirect_uri) + "&client_id=" + util::percent_encode(s.client_id) +
             "&code_verifier=" + util::percent_encode(verifier);
  req.max_body = kMaxAnswerBytes;
  req.url_check = https_only;
  auto r = client.send(req);
  if (!r) return std::unexpected(std::move(r.error()).context("xAI token endpoint POST failed"));
  std::string body = body_or_empty(*r);
  if (!is_2xx(r->status))
    return util::fail("xAI token exchange " + util::http::status_text(r->status) + ": " + excerpt(body));
  auto tokens = parse_token_response(body);
  if (!tokens) return std::unexpected(std::move(tokens.error()).context("xAI token JSON parse"));
  if (tokens->access_token.empty()) return util::fail("xAI token response missing access_token");
  return tokens;
}

Result<void> push_tokens(util::http::Client& client, const std::string& backend_url, const std::string& device_token,
                         const AuthJson& auth, const Settings& s) {
  constexpr std::string_view kFailed = "backend xai-tokens POST failed";
  std::string bearer = "Bearer " + device_token;
  if (!util::http::valid_header_value(bearer))
    return std::unexpected(util::Error("invalid Authorization header value").context(std::string(kFailed)));
  util::http::Request req;
  req.method = "POST";
  req.url = trim_trailing_slashes(backend_url) + "/api/sidecar/xai-tokens";
  req.timeout = s.http_timeout;
  req.headers = {{"Authorization", std::move(bearer)}, {"Content-Type", "application/json"}};
  req.body = sidecar_push_body(auth);
  req.max_body = kMaxAnswerBytes;
  // The tokens travel in the clear only to this Mac itself.
  req.url_check = [](const std::string& url) -> Result<void> {
    if (util::http::url_scheme(url) == "http" && !util::http::is_loopback_url(url))
      return util::fail("refusing to send tokens over plain http to a host that is not loopback");
    return {};
  };
  auto r = client.send(req);
  if (!r) return std::unexpected(std::move(r.error()).context(std::string(kFailed)));
  if (!is_2xx(r->status)) return util::fail("backend rejected xai-tokens push: " + excerpt(body_or_empty(*r)));
  return {};
}

// ---------------------------------------------------------------- the flow

asio::awaitable<Result<AuthJson>> run_xai_auth_flow(std::string device_token, std::string backend_url,
                                                    Settings settings) {
  auto pkce = make_pkce_pair(settings.random_source);
  if (!pkce) co_return std::unexpected(pkce.error());
  auto state = random_text(kStateBytes, settings.random_source);
  if (!state) co_return std::unexpected(state.error());

  auto built = util::http::Client::build({});
  if (!built) co_return std::unexpected(std::move(built.error()).context("failed to build the xAI HTTP client"));
  auto client = std::make_shared<util::http::Client>(std::move(*built));
  auto shared = std::make_shared<const Settings>(settings);

  auto discover_job = [client, shared] { return discover(*client, *shared); };
  auto disc = co_await runtime::try_blocking(std::move(discover_job));
  if (!disc) co_return pool_failed<AuthJson>("xAI discovery GET failed");
  if (!*disc) co_return std::unexpected(disc->error());
  const Discovery endpoints = std::move(**disc);

  // Listen before the browser opens: a remembered consent may redirect at once.
  auto ex = co_await asio::this_coro::executor;
  auto listener = bind_listener(ex, settings);
  if (!listener) co_return std::unexpected(std::move(listener.error()).context("await_callback failed"));
  const uint16_t port = listener->local_endpoint().port();
  const std::string redirect_uri =
      "http://" + settings.loopback_host + ":" + std::to_string(port) + std::string(kCallbackPath);

  std::string url =
      authorize_url(endpoints.authorization_endpoint, settings.client_id, redirect_uri, pkce->challenge, *state);
  if (auto opened = co_await open_browser(url); !opened) co_return std::unexpected(opened.error());
  logging::info("xAI OAuth: opened browser, waiting for callback on " + settings.loopback_host + ":" +
                std::to_string(port));

  auto code = co_await await_callback(*listener, *state, settings);
  if (!code) co_return std::unexpected(std::move(code.error()).context("await_callback failed"));

  auto exchange_job = [client, shared, token_endpoint = endpoints.token_endpoint, code = std::move(*code), redirect_uri,
                       verifier = pkce->verifier] {
    return exchange_code(*client, token_endpoint, code, redirect_uri, verifier, *shared);
  };
  auto tokens = co_await runtime::try_blocking(std::move(exchange_job));
  if (!tokens) co_return pool_failed<AuthJson>("xAI token endpoint POST failed");
  if (!*tokens) co_return std::unexpected(tokens->error());

  auto auth = std::make_shared<const AuthJson>(make_auth_json(**tokens, std::chrono::system_clock::now()));
  auto push_job = [client, shared, auth, backend_url, device_token] {
    return push_tokens(*client, backend_url, device_token, *auth, *shared);
  };
  auto pushed = co_await runtime::try_blocking(std::move(push_job));
  if (!pushed) co_return pool_failed<AuthJson>("backend xai-tokens POST failed");
  if (!*pushed) co_return std::unexpected(pushed->error());
  co_return *auth;
}

asio::awaitable<void> sign_in_task(std::string request_id, std::string device_token, std::string backend_url,
                                   ws_client::OutboundSender tx, Settings settings) {
  auto outcome = co_await run_xai_auth_flow(std::move(device_token), std::move(backend_url), std::move(settings));
  frame::XaiAuthDoneFrame done{request_id, outcome.has_value(), std::nullopt};
  if (!outcome) {
    std::string error = outcome.error().short_text();
    logging::warn("xai_auth flow failed", {{"error", error}});
    done.error = std::move(error);
  }
  std::string text;
  try {
    text = frame::encode(done);
  } catch (const std::exception&) {
    co_return;
  }
  auto message = ws_client::WsMessage::text(std::move(text));
  co_await tx.send(std::move(message));
}

Settings& default_settings() {
  static auto* s = new Settings;  // leaked: detached sign-ins may outlive main()
  return *s;
}

asio::awaitable<void> run_xai_auth_flow(std::string request_id, std::string device_token, std::string backend_url,
                                        ws_client::OutboundSender tx) {
  Settings settings = default_settings();
  co_await sign_in_task(std::move(request_id), std::move(device_token), std::move(backend_url), std::move(tx),
                        std::move(settings));
}

}  // namespace ws_client::xai_auth
