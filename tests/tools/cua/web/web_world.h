// Shared set-up of the browser-tool tests: a simulated Mac whose running
// browsers are Google Chrome (pid 700) and Safari (pid 701), a temporary home
// for the markers, quick timings, and the browser tools called through
// tools::dispatch. With a real browser, osascript is played by
// tests/peers/browser-osascript.py in front of the executable's one headless
// Chromium, and the fixture pages of pages/ come from a loopback server.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/chromium.h"
#include "support/fake_programs.h"
#include "support/http_peer.h"
#include "tools/cua/look_world.h"
#include "tools/cua/state/snapshot.h"
#include "tools/cua/web/web.h"

namespace webtest {

using namespace looktest;
namespace web = tools::cua::web;

constexpr int32_t kChromePid = 700;
constexpr int32_t kSafariPid = 701;

inline json browser_apps() {
  return json::array({
      {{"pid", kChromePid},
       {"bundle_id", "com.google.Chrome"},
       {"name", "Google Chrome"},
       {"windows", json::array({{{"id", 70}, {"title", "Chrome"}, {"frame", {0, 25, 1280, 875}}}})}},
      {{"pid", kSafariPid},
       {"bundle_id", "com.apple.Safari"},
       {"name", "Safari"},
       {"windows", json::array({{{"id", 71}, {"title", "Safari"}, {"frame", {0, 25, 1280, 875}}}})}},
  });
}

inline void forget_numbered() {
  auto& n = web::numbered_pages();
  std::lock_guard lock(n.mu);
  n.by_tab.clear();
}

inline Outcome web_call(const std::string& tool, json args, json grants = json::array({"computer_use"})) {
  return call(tool, granted(std::move(args), std::move(grants)));
}

// Polls `f` until it holds or `limit` passes.
template <class F>
bool wait_until(F f, std::chrono::milliseconds limit = testsupport::kWaitLimit) {
  return testsupport::wait_until(f, limit);
}

class WebTest : public LookTest {
 protected:
  void SetUp() override {
    LookTest::SetUp();
    forget_numbered();
    web::timings() = web::Timings{};
    auto& t = web::timings();
    t.settle_first = std::chrono::milliseconds(150);
    t.settle_poll = std::chrono::milliseconds(50);
  }
  void TearDown() override {
    forget_numbered();
    LookTest::TearDown();
  }

  // A world with both browsers running, `front` frontmost (0: none).
  json world(int32_t front = 0) {
    json w = json::object();
    w["apps"] = browser_apps();
    w["frontmost"] = front;
    w["permissions"] = {{"accessibility", true}, {"screen_recording", true}};
    return w;
  }
};

// A real browser behind the stand-in.
class BrowserTest : public WebTest {
 protected:
  testsupport::TempDir site;
  std::unique_ptr<testsupport::HttpPeer> http;
  json switches = json::object();
  // What accessibility shows of the browsers' front windows: null, one window
  // of browser_apps() and nothing inside it; else {"window": frame, "page":
  // frame}, the window's frame and inside it the page's own area (AXWebArea)
  // below a toolbar with the address bar. With "areas": [{"frame", "url"},
  // …] the window holds these web areas side by side instead (a page and
  // docked developer tools), each with its address when "url" is given.
  // With "secure_focus": true a secure text field in the page has the focus.
  json ax_window = nullptr;
  // Fields added to both browsers' entries (e.g. {"activatable": false}),
  // and other apps running beside them.
  json browser_fields = json::object();
  json other_apps = json::array();

  void SetUp() override {
    WebTest::SetUp();
    http = std::make_unique<testsupport::HttpPeer>(site.path);
    json routes = {{"*", {{"status", 404}, {"body", "no such page"}}}};
    auto pages = std::filesystem::path(testsupport::source_dir()) / "tests/tools/cua/web/pages";
    for (const auto& e : std::filesystem::directory_iterator(pages))
      routes["/" + e.path().filename().string()] = {{"body_file", e.path().string()},
                                                    {"headers", {{"Content-Type", "text/html; charset=utf-8"}}}};
    http->set_routes(routes);
    apply();
  }

  std::string log_path() const { return (site.path / "osascript.jsonl").string(); }
  std::string page(const std::string& name) const { return http->base_url() + "/" + name; }

  // Writes the world with the browser section and the current switches.
  void apply(int32_t front = kChromePid) {
    json w = world(front);
    if (!ax_window.is_null()) {
      const json& f = ax_window["window"];
      const json& page = ax_window["page"];
      json toolbar = {f[0], f[1], f[2], page[1].get<double>() - f[1].get<double>()};
      json address = {{"AXRole", "AXTextField"}, {"AXDescription", "Address"}, {"frame", toolbar}};
      json bar = {{"AXRole", "AXToolbar"}, {"frame", toolbar}, {"children", json::array({address})}};
      json areas = json::array();
      for (const json& a : ax_window.value("areas", json::array({{{"frame", page}}}))) {
        json area = {{"AXRole", "AXWebArea"}, {"frame", a["frame"]}};
        if (a.contains("url")) area["AXURL"] = {{"url", a["url"]}};
        areas.push_back(area);
      }
      if (ax_window.value("secure_focus", false))
        areas[0]["children"] = json::array({{{"AXRole", "AXTextField"},
                                             {"AXSubrole", "AXSecureTextField"},
                                             {"AXFocused", true},
                                             {"frame", {page[0], page[1], 200, 24}}}});
      json content = {{"AXRole", "AXGroup"}, {"children", areas}};
      for (auto& app : w["apps"]) {
        app["windows"][0]["frame"] = f;
        json window = {
            {"AXRole", "AXWindow"}, {"window", app["windows"][0]["id"]}, {"children", json::array({bar, content})}};
        app["ax"] = {{"children", json::array({window})}};
      }
    }
    for (auto& app : w["apps"]) app.update(browser_fields);
    for (const auto& app : other_apps) w["apps"].push_back(app);
    w["programs"] = {{"osascript", testsupport::peers_dir() + "/browser-osascript.py"}};
    json b = switches;
    b["devtools"] = testsupport::chromium_devtools();
    b["log"] = log_path();
    w["events"] = {{"log", (site.path / "events.jsonl").string()}};  // what the stand-in delivers with "deliver"
    b["state"] = (site.path / "browser-state.json").string();
    w["browser"] = b;
    load(w);
  }
  void set_switch(const std::string& key, json value) {
    switches[key] = std::move(value);
    apply();
  }

  // Closes every tab and opens these windows (front first), each page loaded: a fixture page by name,
  // or an address ("about:blank" for an empty tab). The stand-in waits for the pages itself, at most
  // 90 s; the limit here only catches a stand-in that hangs.
  void open_windows(const std::vector<std::vector<std::string>>& windows) {
    json spec = {{"windows", json::array()}};
    for (const auto& w : windows) {
      json urls = json::array();
      for (const auto& name : w) urls.push_back(name.find(':') != std::string::npos ? name : page(name));
      spec["windows"].push_back(urls);
    }
    auto r = testsupport::run_program({testsupport::peers_dir() + "/browser-osascript.py", "--setup", spec.dump()},
                                      {{"VORNIK_SIM_MAC", mac.file.string()}}, 150);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Delivers the input posted so far to the tab in front, as the system
  // delivers it to the browser: each left mouse-down at the HID tap as a
  // click at its point, each key-down posted to the browser as its key.
  // Trusted input in the real browser; the number of events delivered.
  size_t deliver_posted() {
    json events = json::array();
    for (const auto& e : platform::sim::posted_events()) {
      auto type = platform::sim::event_type_name(e.type);
      if (!e.pid && type == "leftMouseDown") events.push_back({{"click", {e.x, e.y}}});
      if (e.pid && type == "keyDown" && e.keycode) events.push_back({{"key", *e.keycode}});
    }
    if (events.empty()) return 0;
    auto r = testsupport::run_program({testsupport::peers_dir() + "/browser-osascript.py", "--deliver", events.dump()},
                                      {{"VORNIK_SIM_MAC", mac.file.string()}}, 60);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return events.size();
  }

  // The kinds of osascript calls so far ("js", "tabs", "open_here", …).
  std::vector<json> calls() const {
    std::vector<json> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }

  // The page a fresh read shows, with the loopback address as {base}.
  std::string shown(const std::string& page) const {
    std::string out = page, base = http->base_url();
    for (size_t at = out.find(base); at != std::string::npos; at = out.find(base, at))
      out.replace(at, base.size(), "{base}");
    return out;
  }
};

}  // namespace webtest
