#include "tools/handlers/web.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <variant>

#include "tools/handlers/args.h"
#include "util/http.h"
#include "util/log.h"
#include "util/runtime_async.h"
#include "util/text.h"
#include "util/url.h"

namespace tools::handlers {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

struct Fetched {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t total = 0;
};
// Where a failure happened decides its text.
struct FetchError {
  enum Stage { Build, Request, Body } stage;
  std::string text;
};

struct Transfer {
  Fetched f;
  bool head_done = false;  // the blank line after the latest response head has arrived
  long last_status = 0;
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string header_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return "";
  return std::string(v);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (a redirect hop or an interim answer): only the last counts.
    t.f.headers.clear();
    t.head_done = false;
    auto sp = line.find(' ');
    t.last_status =
        sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (line.empty()) {
    t.head_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    t.f.headers.emplace_back(std::move(name), header_value(line.substr(colon + 1)));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  t.head_done = true;
  if (t.f.body.size() < kWebFetchBodyCap) t.f.body.append(data, std::min(len, kWebFetchBodyCap - t.f.body.size()));
  t.f.total += len;
  return len;
}

std::expected<Fetched, FetchError> fetch_blocking(const std::string& url, std::optional<Clock::time_point> deadline) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(FetchError{FetchError::Build, "building the HTTP client failed: curl_easy_init"});
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Neither the address nor any redirect target may leave http/https.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // An HTTP/1.1 client like every other one of the agent: no h2 in ALPN.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Redirects are followed by hand: libcurl follows a Location on any 3xx,
  // while only the five redirect codes lead on (a 300 with a Location is an answer).
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  util::http::use_trusted_roots(curl);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  std::string target = url;
  CURLcode rc = CURLE_OK;
  for (int hops = 0;; ++hops) {
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    if (deadline) {
      // One limit for the whole chain of hops.
      // libcurl takes a long; one that cannot hold the rest waits without a limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= std::numeric_limits<long>::max())
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left)));
    }
    t = Transfer{};
    rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.f.status);
    if (rc != CURLE_OK || !is_redirect(t.f.status)) break;
    char* next = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) break;  // no Location
    if (hops == kMaxRedirects) {
      rc = CURLE_TOO_MANY_REDIRECTS;
      std::snprintf(errbuf, sizeof errbuf, "Maximum (%d) redirects followed", kMaxRedirects);
      break;
    }
    target = next;
    errbuf[0] = 0;
  }
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // Failing after the final head (not a redirect being followed) is a body failure.
    bool in_body = t.head_done && !is_redirect(t.last_status) && rc != CURLE_TOO_MANY_REDIRECTS;
    return std::unexpected(FetchError{in_body ? FetchError::Body : FetchError::Request, std::move(text)});
  }
  return std::move(t.f);
}

}  // namespace

// libcurl's easy interface blocks, so the transfer runs on the blocking pool,
// which grows whenever every thread is busy: fetches neither starve nor are
// starved by other pool work. The time limit counts from the call's start.
boost::asio::awaitable<ToolResult> web_fetch(json args, const ToolContext& ctx) {
  const auto start = Clock::now();
  auto raw = arg_c_string(args, "url");
  if (!raw) co_return std::unexpected(raw.error());
  auto parsed = util::parse_url(*raw);
  if (!parsed) co_return invalid_args("bad url " + util::quoted(*raw) + ": " + parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    co_return std::unexpected(ToolError::refused(RefusalKind::NetworkEgressDenied,
                                                 "web_fetch only allows http/https (got " + parsed->scheme + ")"));
  if (parsed->host.empty()) co_return invalid_args("web_fetch URL must have a host");

  const std::optional<Clock::time_point> deadline = ctx.deadline(start);
  auto job = [wire = parsed->without_fragment(), deadline] { return fetch_blocking(wire, deadline); };
  auto done = co_await runtime::try_blocking(std::move(job));
  std::expected<Fetched, FetchError> got =
      done ? std::move(*done) : std::unexpected(FetchError{FetchError::Request, std::move(done.error())});
  if (!got) {
    switch (got.error().stage) {
      case FetchError::Build:
        co_return failed("web_fetch: " + got.error().text);
      case FetchError::Request:
        co_return failed("web_fetch(" + *raw + "): " + got.error().text);
      case FetchError::Body:
        co_return failed("web_fetch body: " + got.error().text);
    }
  }
  Fetched& f = *got;
  logging::info("web_fetch ok", {{"url", *raw}, {"status", f.status}, {"bytes", f.total}});
  json headers = json::array();
  for (auto& [name, value] : f.headers) headers.push_back(json::array({name, value}));
  json out = json::object();
  out["body"] = util::lossy_utf8(f.body);
  out["headers"] = std::move(headers);
  out["status"] = static_cast<uint64_t>(f.status);
  out["truncated"] = f.total > kWebFetchBodyCap;
  out["url"] = *raw;
  co_return out;
}

}  // namespace tools::handlers
