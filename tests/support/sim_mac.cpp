#include "support/sim_mac.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/sim/sim_world.h"
#include "screen_capture/bridge.h"

namespace testsupport {
namespace {

std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string plist_value(const nlohmann::json& v) {
  if (v.is_object()) {
    std::string out = "<dict>\n";
    for (auto& [k, x] : v.items()) out += "  <key>" + xml_escape(k) + "</key>" + plist_value(x) + "\n";
    return out + "</dict>";
  }
  if (v.is_boolean()) return v.get<bool>() ? "<true/>" : "<false/>";
  if (v.is_number_integer()) return "<integer>" + std::to_string(v.get<int64_t>()) + "</integer>";
  if (v.is_string()) return "<string>" + xml_escape(v.get<std::string>()) + "</string>";
  return "<string/>";
}

}  // namespace

std::string plist_xml(const nlohmann::json& dict) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n" +
         plist_value(dict) + "\n</plist>\n";
}

SimMac::SimMac(nlohmann::json world) : file(dir / "world.json") {
  std::filesystem::create_directories(root());
  std::filesystem::create_directories(home());
  set(std::move(world));
}

void SimMac::set(nlohmann::json world) {
  if (!world.contains("fs_root")) world["fs_root"] = root().string();
  if (!world.contains("home")) world["home"] = home().string();
  write_file(file, world.dump(2));
  setenv("VORNIK_SIM_MAC", file.c_str(), 1);
  platform::sim::reload();
  screen_capture::reset_app_dirs();
}

nlohmann::json SimMac::current() const {
  auto& w = platform::sim::world();
  std::lock_guard lock(w.mu);
  return w.doc;
}

void SimMac::edit(const std::function<void(nlohmann::json&)>& f) {
  auto& w = platform::sim::world();
  std::lock_guard lock(w.mu);
  f(w.doc);
}

void SimMac::edit_file(const std::function<void(nlohmann::json&)>& f) {
  if (!platform::sim::edit_file(file.string(), f)) throw std::runtime_error("cannot edit " + file.string());
}

nlohmann::json SimMac::on_disk() const { return nlohmann::json::parse(read_file(file)); }

std::filesystem::path make_bundle(const std::filesystem::path& folder, const std::string& name,
                                  const std::map<std::string, std::string>& info,
                                  const std::map<std::string, std::map<std::string, std::string>>& strings) {
  auto app = folder / name;
  std::filesystem::create_directories(app / "Contents" / "Resources");
  nlohmann::json dict = nlohmann::json::object();
  for (auto& [k, v] : info) dict[k] = v;
  write_file(app / "Contents" / "Info.plist", plist_xml(dict));
  for (auto& [loc, kv] : strings) {
    std::string text = "/* localized Info.plist values */\n";
    for (auto& [k, v] : kv) text += "\"" + k + "\" = \"" + v + "\";\n";
    write_file(app / "Contents" / "Resources" / (loc + ".lproj") / "InfoPlist.strings", text);
  }
  return app;
}

}  // namespace testsupport
