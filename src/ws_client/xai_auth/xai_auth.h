// The xAI sign-in run on the backend's request: OAuth authorization code with
// PKCE in the user's browser, a one-shot loopback listener for the redirect,
// the code exchanged for tokens, the tokens handed to the backend. Tokens,
// the code, the verifier and the authorize address never reach the log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "build_config.h"
#include "util/error.h"
#include "ws_client/outbound/outbound.h"

namespace util::http {
class Client;
}

namespace ws_client::xai_auth {

inline constexpr std::string_view kScope = "openid profile email offline_access grok-cli:access api:access";
inline constexpr std::string_view kCallbackPath = "/callback";

// Addresses and time limits of one sign-in, so tests can point it at loopback
// peers and shorten the waits.
struct Settings {
  // Both are packaging settings (VORNIK_XAI_DISCOVERY_URL, VORNIK_XAI_CLIENT_ID at build time).
  std::string discovery_url = VORNIK_XAI_DISCOVERY_URL;
  std::string client_id = VORNIK_XAI_CLIENT_ID;
  std::string loopback_host = "127.0.0.1";
  uint16_t port = 56121;                        // 0 (tests): any free port
  std::chrono::seconds callback_limit{900};     // the whole wait for the browser
  std::chrono::milliseconds read_limit{10000};  // one accepted connection's request
  std::chrono::milliseconds http_timeout{30000};
  std::string random_source = "/dev/urandom";
};

struct Discovery {
  std::string authorization_endpoint;
  std::string token_endpoint;
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::string id_token;
  std::string token_type = "Bearer";
  uint64_t expires_in = 3600;
};

struct AuthJson {
  std::string access_token;
  std::string refresh_token;
  std::string id_token;
  std::string token_type;
  int64_t expires_at = 0;  // Unix seconds
  std::string last_refresh;
};

struct PkcePair {
  std::string verifier;   // 64 characters
  std::string challenge;  // 43 characters
};

// The settings a session's sign-in uses; tests point them at loopback peers.
Settings& default_settings();

// The sign-in task: runs the flow and queues one xai_auth_done frame.
boost::asio::awaitable<void> run_xai_auth_flow(std::string request_id, std::string device_token,
                                               std::string backend_url, ws_client::OutboundSender tx);
boost::asio::awaitable<void> sign_in_task(std::string request_id, std::string device_token, std::string backend_url,
                                          ws_client::OutboundSender tx, Settings settings);

// The flow itself; the error's outermost message is what the frame reports.
boost::asio::awaitable<util::Result<AuthJson>> run_xai_auth_flow(std::string device_token, std::string backend_url,
                                                                 Settings settings);

// Fills `buf` from the random source ("/dev/urandom").
util::Result<void> getrandom(std::span<unsigned char> buf, const std::string& source = "/dev/urandom");
util::Result<PkcePair> make_pkce_pair(const std::string& source = "/dev/urandom");
// base64url without padding of SHA-256 of the verifier's text.
std::string challenge_of(std::string_view verifier);

// Blocking HTTP steps (run them on the blocking pool).
util::Result<Discovery> discover(util::http::Client& client, const Settings& settings);
util::Result<TokenResponse> exchange_code(util::http::Client& client, const std::string& token_endpoint,
                                          const std::string& code, const std::string& redirect_uri,
                                          const std::string& verifier, const Settings& settings);
util::Result<void> push_tokens(util::http::Client& client, const std::string& backend_url,
                               const std::string& device_token, const AuthJson& auth, const Settings& settings);

util::Result<Discovery> parse_discovery(std::string_view body);
util::Result<TokenResponse> parse_token_response(std::string_view body);
AuthJson make_auth_json(const TokenResponse& tokens, std::chrono::system_clock::time_point now);
// {"auth_json":{…}} with the keys in their fixed order.
std::string sidecar_push_body(const AuthJson& auth);
// RFC 3339 in UTC with "+00:00" and 3, 6 or 9 fraction digits (none when zero).
std::string rfc3339(std::chrono::system_clock::time_point t);

// The authorize address for the browser.
std::string authorize_url(const std::string& authorization_endpoint, const std::string& client_id,
                          const std::string& redirect_uri, const std::string& challenge, const std::string& state);

// The redirect's query: the values of "code", "state" and "error" (the last
// one given wins), form-decoded.
struct CallbackQuery {
  std::optional<std::string> code, state, error;
};
CallbackQuery parse_callback_query(std::string_view query);
// The code, or why the callback is refused.
util::Result<std::string> check_callback(const CallbackQuery& query, std::string_view expected_state);

// The pages served on /callback.
std::string_view signed_in_page();
std::string_view failed_page();

}  // namespace ws_client::xai_auth
