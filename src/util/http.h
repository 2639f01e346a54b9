// The agent's one-shot HTTP(S) client over libcurl: HTTP/1.1 only, http and
// https only, the trusted roots of util::trusted_roots().
// Calls block: run them on the blocking pool (or the main thread of a
// one-shot command), never on a runtime worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace util::http {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent when not empty, and always with POST, PUT and PATCH
  // Limit of the whole exchange, redirects and body included; zero: none.
  std::chrono::milliseconds timeout{0};
  // Longest body accepted; a longer one fails the body read. Zero: no limit.
  std::size_t max_body = 0;
  // Redirects followed before giving up; zero returns the 3xx reply itself.
  int max_redirects = 10;
  // Asked about the first address and every redirect target before any
  // connection is made to it; its error ends the exchange unchanged.
  std::function<Result<void>(const std::string& url)> url_check;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final reply, in arrival order
  std::string body;
  std::string url;  // the address that answered, after redirects
  // Set when the reply's head arrived but its body could not be read whole
  // (time limit, connection lost, `max_body` exceeded); `body` is partial.
  std::optional<Error> body_error;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientOptions {
  std::optional<std::string> user_agent;  // none: no User-Agent header at all
};

// One connection cache and one set of defaults. Not for concurrent use:
// give each thread of work its own client.
class Client {
 public:
  static Result<Client> build(ClientOptions options = {});

  // Sends one request. An error means no reply head arrived (address,
  // name resolution, connection, TLS, time limit, refused redirect);
  // failures while reading the body come back in `Response::body_error`.
  Result<Response> send(const Request& request);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Gives a libcurl handle (a CURL*) the roots of util::trusted_roots(), for
// every libcurl user of the agent.
void use_trusted_roots(void* curl);

// Whether a text may stand as a header value: tabs and any byte from 0x20 up,
// except DEL (no line breaks that could start another header).
bool valid_header_value(std::string_view v);

// The standard reason phrase of a status ("Not Found"); empty when unknown.
std::string_view reason_phrase(int status);
// A status as shown in messages: "404 Not Found" (just "599" when unknown).
std::string status_text(int status);

// True for an address whose host is a loopback one: localhost, 127.0.0.0/8
// and ::1. False when it does not parse.
bool is_loopback_url(const std::string& url);
// The address's scheme in lower case; empty when it does not parse.
std::string url_scheme(const std::string& url);

}  // namespace util::http
