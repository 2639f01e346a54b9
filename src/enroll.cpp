#include "enroll.h"

#include <sys/utsname.h>

#include <chrono>
#include <cstdio>

#include "config.h"
#include "keychain.h"
#include "util/http.h"
#include "util/json.h"
#include "util/json_record.h"
#include "util/log.h"
#include "util/text.h"

namespace enroll {
namespace http = util::http;
namespace jr = util::json_record;
using util::Result;

namespace {

constexpr auto kTimeout = std::chrono::seconds(15);
constexpr const char* kPath = "/api/sidecar/enroll";

// The hints name the built-in backend, wherever this run was pointed.
std::string default_backend_host() {
  std::string_view url = config::kDefaultBackendUrl;
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  return std::string(url.substr(0, url.find('/')));
}

struct EnrollResponse {
  std::string device_id, device_token, expires_at, display_name;
};

Result<EnrollResponse> parse_response(std::string_view body) {
  static constexpr jr::Field kFields[] = {{"device_id", jr::Kind::String},
                                          {"device_token", jr::Kind::String},
                                          {"expires_at", jr::Kind::String},
                                          {"display_name", jr::Kind::String},
                                          {"hostname", jr::Kind::OptionalString}};
  auto doc = jr::parse(body);
  if (!doc) return std::unexpected(doc.error());
  auto f = jr::read(*doc, "", "EnrollResponse", kFields);
  if (!f) return std::unexpected(f.error());
  auto s = [&](size_t i) { return (*f)[i].value->get<std::string>(); };
  return EnrollResponse{s(0), s(1), s(2), s(3)};
}

// The backend's refusal: {"detail":{"code":…,"message":…}}, either part may be missing.
std::optional<std::pair<std::string, std::string>> parse_refusal(std::string_view body) {
  static constexpr jr::Field kBody[] = {{"detail", jr::Kind::Record}};
  static constexpr jr::Field kDetail[] = {{"code", jr::Kind::DefaultString}, {"message", jr::Kind::DefaultString}};
  auto doc = jr::parse(body);
  if (!doc) return std::nullopt;
  auto b = jr::read(*doc, "", "ErrorBody", kBody);
  if (!b) return std::nullopt;
  auto d = jr::read(*doc, (*b)[0].pointer, "ErrorDetail", kDetail);
  if (!d) return std::nullopt;
  auto s = [&](size_t i) { return (*d)[i].value ? (*d)[i].value->get<std::string>() : std::string(); };
  return std::pair(s(0), s(1));
}

void print_summary(const EnrollResponse& r) {
  std::string out = "✅ Enrolled successfully\n";
  out += "   device_id   : " + r.device_id + "\n";
  out += "   display_name: " + r.display_name + "\n";
  out += "   expires_at  : " + r.expires_at + "\n";
  out += "   token stored at ~/Library/Application Support/ai.vornik.agent/state.json (mode 0600)\n";
  out += "\n";
  out += "Next: install daemon with `vornik-agent --install-daemon` (auto-start on login)\n";
  out += "      or run foreground with `vornik-agent connect`\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string detect_hostname() {
  utsname u;
  if (::uname(&u) != 0) return "unknown-host";
  std::string name = u.nodename;
  return util::is_valid_utf8(name) ? name : "unknown-host";
}

std::optional<std::string> network_hint(std::string_view s) {
  auto has = [&](std::string_view marker) { return s.find(marker) != std::string_view::npos; };
  const std::string host = default_backend_host();
  if (has("os error 49") || has("Cannot assign requested address") || has("Can't assign requested address"))
    return "Looks like your Mac can't open an outbound connection to Vornik.  This usually means a VPN / Tailscale "
           "exit-node / proxy is hijacking the default route but isn't itself working.  Try `sudo tailscale down`, "
           "disable the VPN, or run `curl https://" +
           host + "/health` to confirm basic connectivity, then re-run enroll.";
  if (has("dns error") || has("failed to lookup"))
    return "DNS lookup for " + host + " failed.  Check your network, then re-run enroll.";
  return std::nullopt;
}

Result<void> run(const EnrollArgs& args) {
  const std::string hostname = args.hostname ? *args.hostname : detect_hostname();
  const std::string url = config::backend_url() + kPath;
  // Under its own module's target, so a filter can single enrollment out.
  constexpr std::string_view kLogTarget = "vornik_agent::enroll";
  if (logging::enabled(logging::Level::Info, kLogTarget))
    logging::event(logging::Level::Info, kLogTarget, "POST /api/sidecar/enroll",
                   {{"url", url}, {"hostname", hostname}});

  auto client = http::Client::build({});
  if (!client) return std::unexpected(std::move(client.error()).context("HTTP client build failed"));

  util::ordered_json body;
  body["display_name"] = args.display_name;
  body["platform"] = args.platform;
  body["hostname"] = hostname;
  auto reply = client->send(
      {.method = "POST",
       .url = url,
       .headers = {{"Authorization", "Bearer " + args.session_token}, {"Content-Type", "application/json"}},
       .body = util::dump(body),
       .timeout = kTimeout});
  if (!reply) {
    std::string s = reply.error().long_text();
    if (auto hint = network_hint(s)) return util::fail("Enroll request failed: " + s + "\n\n" + *hint);
    return std::unexpected(std::move(reply.error()).context("Enroll request failed (network)"));
  }

  if (reply->status >= 200 && reply->status <= 299) {
    if (reply->body_error)
      return std::unexpected(std::move(*reply->body_error).context("Enroll response not valid JSON"));
    auto parsed = util::with_context(parse_response(reply->body), "Enroll response not valid JSON");
    if (!parsed) return std::unexpected(parsed.error());
    if (auto stored = keychain::store_token(parsed->device_token, parsed->device_id); !stored)
      return std::unexpected(std::move(stored.error()).context("State store write failed — token NOT persisted"));
    print_summary(*parsed);
    return {};
  }

  const std::string status = http::status_text(reply->status);
  const std::string text = reply->body_error ? std::string() : util::lossy_utf8(reply->body);
  if (auto refusal = parse_refusal(text))
    return util::fail("Enroll rejected (" + status + "): " + refusal->first + " — " + refusal->second);
  return util::fail("Enroll rejected (" + status + "): " + text);
}

}  // namespace enroll
