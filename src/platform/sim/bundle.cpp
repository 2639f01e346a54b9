// Bundles on disk: Contents/Info.plist (XML property list), localizations as
// Contents/Resources/<lang>.lproj, resources beside them.
#include "platform/bundle.h"

#include <algorithm>
#include <filesystem>

#include "util/file.h"

namespace platform::bundle {
namespace fs = std::filesystem;
namespace {

// A small reader of XML property lists: dict, array, string, key, integer, real,
// true, false (date and data read as strings).
struct PlistReader {
  std::string_view s;
  size_t i = 0;
  bool ok = true;

  void skip_space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // Skips <?xml …?>, <!DOCTYPE …> and comments.
  void skip_prolog() {
    for (;;) {
      skip_space();
      if (s.substr(i, 2) == "<?") {
        auto e = s.find("?>", i);
        i = e == std::string_view::npos ? s.size() : e + 2;
      } else if (s.substr(i, 4) == "<!--") {
        auto e = s.find("-->", i);
        i = e == std::string_view::npos ? s.size() : e + 3;
      } else if (s.substr(i, 2) == "<!") {
        auto e = s.find('>', i);
        i = e == std::string_view::npos ? s.size() : e + 1;
      } else {
        return;
      }
    }
  }
  // Reads "<name …>" or "<name/>"; returns the name, sets `empty` for "/>".
  std::string tag(bool& empty) {
    skip_prolog();
    if (i >= s.size() || s[i] != '<') {
      ok = false;
      return {};
    }
    auto e = s.find('>', i);
    if (e == std::string_view::npos) {
      ok = false;
      return {};
    }
    std::string_view body = s.substr(i + 1, e - i - 1);
    i = e + 1;
    empty = !body.empty() && body.back() == '/';
    if (empty) body.remove_suffix(1);
    auto sp = body.find_first_of(" \t\r\n");
    return std::string(body.substr(0, sp));
  }
  static std::string unescape(std::string_view t) {
    std::string out;
    for (size_t k = 0; k < t.size(); ++k) {
      if (t[k] != '&') {
        out += t[k];
        continue;
      }
      auto semi = t.find(';', k);
      if (semi == std::string_view::npos) {
        out += t[k];
        continue;
      }
      auto ent = t.substr(k + 1, semi - k - 1);
      if (ent == "amp")
        out += '&';
      else if (ent == "lt")
        out += '<';
      else if (ent == "gt")
        out += '>';
      else if (ent == "quot")
        out += '"';
      else if (ent == "apos")
        out += '\'';
      else {
        out.append(t.substr(k, semi - k + 1));
      }
      k = semi;
    }
    return out;
  }
  std::string text_until(const std::string& name) {
    std::string close = "</" + name + ">";
    auto e = s.find(close, i);
    if (e == std::string_view::npos) {
      ok = false;
      return {};
    }
    auto t = unescape(s.substr(i, e - i));
    i = e + close.size();
    return t;
  }
  bool at_close(const std::string& name) {
    skip_prolog();
    std::string close = "</" + name + ">";
    if (s.substr(i, close.size()) == close) {
      i += close.size();
      return true;
    }
    return false;
  }
  nlohmann::json value() {
    bool empty = false;
    std::string t = tag(empty);
    if (!ok) return nullptr;
    if (t == "plist") {
      if (empty) return nullptr;
      auto v = value();
      at_close("plist");
      return v;
    }
    if (t == "true") return true;
    if (t == "false") return false;
    if (t == "string" || t == "date" || t == "data") return empty ? std::string() : text_until(t);
    if (t == "integer") {
      auto txt = empty ? std::string() : text_until(t);
      try {
        return std::stoll(txt);
      } catch (...) {
        ok = false;
        return nullptr;
      }
    }
    if (t == "real") {
      auto txt = empty ? std::string() : text_until(t);
      try {
        return std::stod(txt);
      } catch (...) {
        ok = false;
        return nullptr;
      }
    }
    if (t == "array") {
      auto arr = nlohmann::json::array();
      if (empty) return arr;
      while (ok && !at_close("array")) arr.push_back(value());
      return arr;
    }
    if (t == "dict") {
      auto obj = nlohmann::json::object();
      if (empty) return obj;
      while (ok && !at_close("dict")) {
        bool e2 = false;
        if (tag(e2) != "key" || !ok) {
          ok = false;
          break;
        }
        std::string key = e2 ? std::string() : text_until("key");
        obj[key] = value();
      }
      return obj;
    }
    ok = false;
    return nullptr;
  }
};

// The old-style text format of .strings files: "key" = "value"; with comments.
struct StringsReader {
  std::string_view s;
  size_t i = 0;
  bool ok = true;

  void skip() {
    for (;;) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (s.substr(i, 2) == "/*") {
        auto e = s.find("*/", i + 2);
        i = e == std::string_view::npos ? s.size() : e + 2;
      } else if (s.substr(i, 2) == "//") {
        auto e = s.find('\n', i);
        i = e == std::string_view::npos ? s.size() : e + 1;
      } else {
        return;
      }
    }
  }
  std::optional<std::string> token() {
    skip();
    if (i >= s.size()) return std::nullopt;
    std::string out;
    if (s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        char c = s[i++];
        if (c == '\\' && i < s.size()) {
          char e = s[i++];
          switch (e) {
            case 'n':
              out += '\n';
              break;
            case 't':
              out += '\t';
              break;
            case 'r':
              out += '\r';
              break;
            default:
              out += e;
          }
        } else {
          out += c;
        }
      }
      if (i >= s.size()) {
        ok = false;
        return std::nullopt;
      }
      ++i;
      return out;
    }
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '.' ||
                            s[i] == '-' || s[i] == '$' || s[i] == '/' || s[i] == ':'))
      out += s[i++];
    if (out.empty()) ok = false;
    return ok ? std::optional(out) : std::nullopt;
  }
  bool expect(char c) {
    skip();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  std::optional<nlohmann::json> read() {
    auto obj = nlohmann::json::object();
    for (;;) {
      skip();
      if (i >= s.size()) return obj;
      auto k = token();
      if (!k) return std::nullopt;
      if (expect('=')) {
        auto v = token();
        if (!v) return std::nullopt;
        obj[*k] = *v;
      } else {
        obj[*k] = *k;
      }
      if (!expect(';')) return std::nullopt;
    }
  }
};

fs::path resources(const Bundle& b) { return fs::path(b.path) / "Contents" / "Resources"; }

std::optional<nlohmann::json> info(const Bundle& b) {
  return read_dictionary((fs::path(b.path) / "Contents" / "Info.plist").string());
}

}  // namespace

std::optional<Bundle> open(const std::string& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return std::nullopt;
  return Bundle{path};
}

std::optional<std::string> identifier(const Bundle& b) {
  auto v = info_value(b, "CFBundleIdentifier");
  if (!v || !v->is_string() || v->get<std::string>().empty()) return std::nullopt;
  return v->get<std::string>();
}

std::vector<std::string> localizations(const Bundle& b) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(resources(b), ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.size() > 6 && name.ends_with(".lproj") && it->is_directory(ec)) {
      auto loc = name.substr(0, name.size() - 6);
      if (loc != "Base") out.push_back(loc);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> preferred_localizations(const Bundle& b, const std::vector<std::string>& available,
                                                 const std::vector<std::string>& preferences) {
  if (available.empty()) return {};
  auto base = [](const std::string& l) { return l.substr(0, l.find_first_of("-_")); };
  for (const auto& p : preferences) {
    for (const auto& a : available)
      if (a == p) return {a};
    for (const auto& a : available)
      if (a == base(p) || base(a) == base(p)) return {a};
  }
  auto dev = info_value(b, "CFBundleDevelopmentRegion");
  if (dev && dev->is_string())
    for (const auto& a : available)
      if (a == dev->get<std::string>()) return {a};
  return {available.front()};
}

std::optional<std::string> resource_path(const Bundle& b, const std::string& name, const std::string& type,
                                         const std::optional<std::string>& localization) {
  fs::path p = resources(b);
  if (localization) p /= *localization + ".lproj";
  p /= name + "." + type;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p.string();
}

std::optional<nlohmann::json> read_dictionary(const std::string& path) {
  auto text = util::read_file(path);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  auto first = s.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && s[first] == '<') {
    PlistReader r{s};
    auto v = r.value();
    if (!r.ok || !v.is_object()) return std::nullopt;
    return v;
  }
  StringsReader r{s};
  auto v = r.read();
  if (!r.ok || !v) return std::nullopt;
  return v;
}

std::optional<nlohmann::json> info_value(const Bundle& b, const std::string& key) {
  auto d = info(b);
  if (!d) return std::nullopt;
  auto it = d->find(key);
  if (it == d->end()) return std::nullopt;
  return *it;
}

}  // namespace platform::bundle
