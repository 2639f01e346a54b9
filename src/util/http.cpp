#include "util/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/text.h"
#include "util/trusted_roots.h"

namespace util::http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

Result<void> global_init() {
  static CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return fail(std::string("curl_global_init: ") + curl_easy_strerror(rc));
  return {};
}

// Scheme, host and port of an address, as curl reads it.
struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> curl_url_parts(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    UrlParts p;
    auto get = [&](CURLUPart part, std::string& into, unsigned flags) {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, flags) == CURLUE_OK && v) into = v;
      curl_free(v);
    };
    get(CURLUPART_SCHEME, p.scheme, 0);
    get(CURLUPART_HOST, p.host, 0);
    get(CURLUPART_PORT, p.port, CURLU_DEFAULT_PORT);
    p.scheme = util::ascii_lower(p.scheme);
    p.host = util::ascii_lower(p.host);
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

// The head and body of the reply being received.
struct Transfer {
  int status = 0;
  std::vector<Header> headers;
  bool head_done = false;
  std::string body;
  std::size_t max_body = 0;
  bool too_large = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  std::string_view content = trim(line);
  if (line.starts_with("HTTP/")) {
    // A new reply head (after 1xx interim replies, too): start over.
    t->headers.clear();
    t->head_done = false;
    t->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + (line[i] - '0');
      t->status = code;
    }
    return size * n;
  }
  if (content.empty()) {
    if (t->status >= 200) {
      t->head_done = true;
      // Refuse a body announced too long before receiving any of it.
      if (t->max_body) {
        for (const auto& [name, value] : t->headers) {
          if (!util::ascii_iequal(name, "Content-Length")) continue;
          char* end = nullptr;
          unsigned long long len = std::strtoull(value.c_str(), &end, 10);
          if (end && *end == '\0' && len > t->max_body) {
            t->too_large = true;
            return 0;
          }
        }
      }
    }
    return size * n;
  }
  auto colon = content.find(':');
  if (colon != std::string_view::npos)
    t->headers.emplace_back(std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->max_body && t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// The cause chain of a failed transfer, with the operating system's text
// last so that callers can recognise it.
Error transfer_error(CURLcode rc, const char* errbuf, long os_errno) {
  std::vector<std::string> parts;
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    parts.emplace_back("dns error");
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    parts.emplace_back("operation timed out");
  } else {
    parts.emplace_back(curl_easy_strerror(rc));
  }
  std::string detail = errbuf ? errbuf : "";
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  if (os_errno) {
    // curl ends its detail with strerror(); keep that once, in our own form.
    char buf[256];
    std::string os = strerror_r(static_cast<int>(os_errno), buf, sizeof buf);
    if (detail.ends_with(os)) {
      detail.resize(detail.size() - os.size());
      while (!detail.empty() && (detail.back() == ' ' || detail.back() == ':')) detail.pop_back();
    }
  }
  // …and often repeats the code's own text after that.
  if (std::string code = ": " + parts.front(); detail.ends_with(code)) detail.resize(detail.size() - code.size());
  if (!detail.empty() && detail != parts.back()) parts.push_back(std::move(detail));
  if (os_errno) parts.push_back(os_error_text(static_cast<int>(os_errno)));
  Error e;
  e.chain = std::move(parts);
  return e;
}

bool same_origin(const std::string& a, const std::string& b) {
  auto pa = curl_url_parts(a), pb = curl_url_parts(b);
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct Client::Impl {
  CURL* curl = nullptr;
  ClientOptions options;
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::build(ClientOptions options) {
  if (auto r = global_init(); !r) return std::unexpected(r.error());
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (!impl->curl) return fail("curl_easy_init failed");
  impl->options = std::move(options);
  return Client(std::move(impl));
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (util::ascii_iequal(n, name)) return v;
  return std::nullopt;
}

Result<Response> Client::send(const Request& request) {
  using clock = std::chrono::steady_clock;
  CURL* curl = impl_->curl;
  const bool limited = request.timeout.count() > 0;
  const auto deadline = clock::now() + request.timeout;
  std::string method = request.method;
  std::string url = request.url;
  std::string body = request.body;
  std::vector<Header> headers = request.headers;
  int hops = 0;

  for (;;) {
    auto top = [&] { return "error sending request for url (" + url + ")"; };
    if (request.url_check) {
      if (auto ok = request.url_check(url); !ok) return std::unexpected(ok.error());
    }
    curl_easy_reset(curl);
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';
    Transfer t;
    t.max_body = request.max_body;

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, each target checked
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) {
        Error e("operation timed out");
        return std::unexpected(std::move(e).context(top()));
      }
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (impl_->options.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, impl_->options.user_agent->c_str());

    use_trusted_roots(curl);

    bool sends_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (sends_body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    }

    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    if (sends_body) list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

    CURLcode rc = curl_easy_perform(curl);
    // Nothing of this frame may stay referenced by the handle.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_slist_free_all(list);

    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    std::optional<Error> err;
    if (rc != CURLE_OK) {
      err = t.too_large ? Error("response body longer than " + std::to_string(request.max_body) + " bytes")
                        : transfer_error(rc, errbuf, os_errno);
    }
    if (err && !t.head_done) return std::unexpected(std::move(*err).context(top()));

    if (!err && is_redirect(t.status) && request.max_redirects > 0) {
      char* next = nullptr;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
      if (next) {
        std::string target = next;
        if (++hops > request.max_redirects) {
          Error e("too many redirects");
          return std::unexpected(std::move(e).context("error following redirect for url (" + url + ")"));
        }
        if (t.status == 303 || ((t.status == 301 || t.status == 302) && method == "POST")) {
          if (method != "HEAD") method = "GET";
          body.clear();
        }
        // Credentials stay with the origin they were meant for.
        if (!same_origin(url, target)) {
          std::erase_if(headers, [](const Header& h) {
            return util::ascii_iequal(h.first, "Authorization") || util::ascii_iequal(h.first, "Cookie") ||
                   util::ascii_iequal(h.first, "Proxy-Authorization");
          });
        }
        url = std::move(target);
        continue;
      }
    }

    Response r;
    r.status = t.status;
    r.headers = std::move(t.headers);
    r.body = std::move(t.body);
    r.url = url;
    r.body_error = std::move(err);
    return r;
  }
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string status_text(int status) {
  std::string s = std::to_string(status);
  if (auto r = reason_phrase(status); !r.empty()) {
    s += ' ';
    s += r;
  }
  return s;
}

bool is_loopback_url(const std::string& url) {
  auto p = curl_url_parts(url);
  if (!p || p->host.empty()) return false;
  std::string host = p->host;
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6;
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

std::string url_scheme(const std::string& url) {
  auto p = curl_url_parts(url);
  return p ? p->scheme : std::string();
}

void use_trusted_roots(void* curl) {
  // Both kinds are always set: a kind left unset would fall to libcurl's own
  // default, which need not be the one the other TLS clients use.
  const TrustedRoots roots = trusted_roots();
  curl_easy_setopt(curl, CURLOPT_CAINFO, roots.file.empty() ? nullptr : roots.file.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, roots.dir.empty() ? nullptr : roots.dir.c_str());
}

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace util::http
