#include "main/cli.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <span>

#include "build_config.h"
#include "util/runtime.h"
#include "util/text.h"

namespace cli {
namespace {

constexpr std::string_view kBin = "vornik-agent";
constexpr std::string_view kAbout = "Vornik local-runtime sidecar — Mac thin tool executor";

enum class Type { Text, Path, I32, U32, U64, F64 };

struct ArgDef {
  std::string_view name;       // the field name; its upper-case form is the value name
  std::string_view long_name;  // "--display"; empty for a positional
  Type type;
  std::optional<std::string_view> def;  // default, as command-line text
  bool required = false;
  std::string_view help;
  std::string_view env;  // fallback variable for an absent value
};

struct CmdDef {
  std::string_view name;
  std::string_view about;       // the list entry and the short help
  std::string_view long_about;  // shown by the subcommand's own help when set
  bool hidden = false;
  std::vector<ArgDef> args;
};

constexpr std::string_view kTccRequestLong =
    "Trigger a TCC permission request.\n"
    "\n"
    "`accessibility`: asks for the Accessibility permission with the system prompt "
    "(AXIsProcessTrustedWithOptions), which also lists vornik-agent under Privacy & Security → Accessibility.\n"
    "\n"
    "`screen_recording`: asks for the Screen Recording permission (CGRequestScreenCaptureAccess), which shows the "
    "system prompt while the user has not decided yet.\n"
    "\n"
    "`automation`: sends each app named in `--apps` an activate Apple event, one after the other, so that macOS "
    "shows its Automation consent prompt for that app.\n"
    "\n"
    "macOS-only.";

constexpr std::string_view kAxTreeLong =
    "CUA C4 smoke test — dump the AXUIElement tree of an app.\n"
    "\n"
    "A bundle id is resolved to a pid through the running-app list; a numeric pid may be given as the target "
    "instead. Requires the Accessibility permission.";

const std::vector<CmdDef>& commands() {
  static const auto* defs = new std::vector<CmdDef>{
      {"enroll",
       "Pair this Mac with the user's Vornik account.",
       {},
       false,
       {
           {"session_token",
            {},
            Type::Text,
            {},
            true,
            "User session token that the desktop app prints when you choose to enroll this Mac",
            "VORNIK_SESSION_TOKEN"},
           {"display_name", "--display-name", Type::Text, "Mac", false,
            "Display name shown in the cloud/local thread picker"},
           {"platform", "--platform", Type::Text, "macos", false, "OS family"},
           {"hostname", "--hostname", Type::Text, {}, false, "Hostname (auto-detected via `gethostname`)"},
       }},
      {"connect", "Long-running WS client.", {}, false, {}},
      {"forget",
       "Forget the enrollment (clears the state file + any leftover pre-0.2.12 Keychain entries; daemon plist stays — "
       "use `--uninstall-daemon` for that)",
       {},
       false,
       {}},
      {"test-screenshot",
       "CUA C1 smoke test — capture a single ScreenCaptureKit JPEG and write it to disk.",
       {},
       false,
       {
           {"out", {}, Type::Path, {}, true, "Where to write the JPEG"},
           {"display", "--display", Type::I32, "0", false, "Display index (0 = primary)"},
           {"max_width", "--max-width", Type::I32, "0", false, "Max width in px (0 = default 1600)"},
           {"quality", "--quality", Type::F64, "0", false, "JPEG quality 0.05–1.0 (0 = default 0.72)"},
       }},
      {"test-applescript",
       "CUA C2 smoke test — run an AppleScript via osascript.",
       {},
       false,
       {{"script", {}, Type::Text, {}, true, "AppleScript source to execute"}}},
      {"test-list-apps",
       "CUA C2 smoke test — list visible (non-background) running apps via System Events.",
       {},
       false,
       {}},
      {"test-focus-app",
       "CUA C2 smoke test — activate an app by bundle id (e.g. `com.apple.Safari`) or name (`Safari`).",
       {},
       false,
       {{"target", {}, Type::Text, {}, true, "Bundle id (preferred, contains a dot) or app name"}}},
      {"test-click",
       "CUA C3 smoke test — synthesize a mouse click.",
       {},
       false,
       {
           {"x", {}, Type::F64, {}, true, {}},
           {"y", {}, Type::F64, {}, true, {}},
           {"button", "--button", Type::Text, "left", false, {}},
           {"target_pid", "--target-pid", Type::I32, {}, false, {}},
       }},
      {"test-type",
       "CUA C3 smoke test — synthesize a unicode string into the frontmost (or `--target-pid`) app.",
       {},
       false,
       {
           {"text", {}, Type::Text, {}, true, {}},
           {"target_pid", "--target-pid", Type::I32, {}, false, {}},
       }},
      {"test-key",
       "CUA C3 smoke test — single keystroke with modifiers.",
       {},
       false,
       {
           {"keycode", {}, Type::Text, {}, true, "Carbon HIToolbox virtual keycode (decimal or 0x-hex)"},
           {"mods", "--mods", Type::Text, "", false, "Comma-separated modifiers: cmd,shift,opt,ctrl,fn"},
           {"target_pid", "--target-pid", Type::I32, {}, false, {}},
       }},
      {"test-ax-tree",
       "CUA C4 smoke test — dump the AXUIElement tree of an app.",
       kAxTreeLong,
       false,
       {
           {"target", {}, Type::Text, {}, true, "Bundle id or pid (numeric)"},
           {"depth", "--depth", Type::U32, "3", false, {}},
       }},
      {"test-ax-click",
       "CUA C4 smoke test — perform AXPress on a node by path.",
       {},
       false,
       {
           {"target", {}, Type::Text, {}, true, {}},
           {"path", {}, Type::Text, {}, true, "Path like `/0/2/1`"},
       }},
      {"test-ax-set",
       "CUA C4 smoke test — set AXValue on a node by path.",
       {},
       false,
       {
           {"target", {}, Type::Text, {}, true, {}},
           {"path", {}, Type::Text, {}, true, {}},
           {"value", {}, Type::Text, {}, true, {}},
       }},
      {"test-tool",
       "Dev: run one tool call here as the backend would send it (elevated), print its result; a screenshot in it "
       "goes to `--shot-out` instead of the terminal.",
       {},
       true,
       {
           {"tool", {}, Type::Text, {}, true, {}},
           {"args", {}, Type::Text, "{}", false, {}},
           {"shot_out", "--shot-out", Type::Path, {}, false, {}},
           {"wait_secs", "--wait-secs", Type::U64, "0", false,
            "Keep running this long after (a tool that starts a background task, like mac:remote_start)"},
       }},
      {"tcc-status",
       "Print the TCC permission state as a single-line JSON object with the boolean keys `accessibility` and "
       "`screen_recording`.",
       {},
       false,
       {}},
      {"tcc-request",
       "Trigger a TCC permission request",
       kTccRequestLong,
       false,
       {
           {"category", {}, Type::Text, {}, true, "\"accessibility\" | \"screen_recording\" | \"automation\""},
           {"apps", "--apps", Type::Text, "", false,
            "Comma-separated app names or bundle ids — only used when `category=automation`"},
       }},
      {"list-installed-apps",
       "Print the curated AppleScript-target candidate list with each row's `installed` flag (LaunchServices / "
       "mdfind lookup).",
       {},
       false,
       {}},
  };
  return *defs;
}

struct DaemonFlag {
  std::string_view long_name;
  std::string_view help;
  bool Cli::*field;
};
constexpr std::array<DaemonFlag, 3> kDaemonFlags{{
    {"--install-daemon",
     "Install + load the launchd daemon (~/Library/LaunchAgents/...). Mutually exclusive with subcommand",
     &Cli::install_daemon},
    {"--uninstall-daemon", "Unload + remove the launchd daemon", &Cli::uninstall_daemon},
    {"--status", "Show daemon status (installed, loaded, pid)", &Cli::status},
}};

constexpr std::string_view kHelpEntry = "Print this message or the help of the given subcommand(s)";

std::string upper(std::string_view name) {
  std::string s(name);
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "<OUT>", "[ARGS]" or "--display <DISPLAY>": how messages and help name an argument.
std::string display(const ArgDef& a) {
  if (a.long_name.empty()) {
    bool shown_required = a.required && !a.def;
    return (shown_required ? "<" : "[") + upper(a.name) + (shown_required ? ">" : "]");
  }
  return std::string(a.long_name) + " <" + upper(a.name) + ">";
}

bool has_options(const CmdDef& c) {
  return std::any_of(c.args.begin(), c.args.end(), [](const ArgDef& a) { return !a.long_name.empty(); });
}

std::string usage(const CmdDef* c) {
  std::string u(kBin);
  if (!c) return u + " [OPTIONS] [COMMAND]";
  u += ' ';
  u += c->name;
  if (has_options(*c)) u += " [OPTIONS]";
  for (const auto& a : c->args)
    if (a.long_name.empty()) u += " " + display(a);
  return u;
}

struct Row {
  std::string left;
  std::string right;
};

void append_rows(std::string& out, std::string_view title, const std::vector<Row>& rows, size_t width) {
  if (rows.empty()) return;
  out += "\n";
  out += title;
  out += ":\n";
  for (const auto& r : rows) {
    std::string line = "  " + r.left;
    if (!r.right.empty()) {
      line.append(width - util::utf8_length(r.left) + 2, ' ');
      line += r.right;
    }
    out += line + "\n";
  }
}

std::string arg_help(const ArgDef& a) {
  std::string h(a.help);
  auto add = [&](const std::string& s) {
    if (!h.empty()) h += ' ';
    h += s;
  };
  if (!a.env.empty()) add("[env: " + std::string(a.env) + "]");
  if (a.def) add("[default: " + std::string(*a.def) + "]");
  return h;
}

std::string help_page(const CmdDef* c) {
  std::string out;
  if (!c) {
    out += kAbout;
  } else {
    out += c->long_about.empty() ? c->about : c->long_about;
  }
  out += "\n\nUsage: " + usage(c) + "\n";

  std::vector<Row> commands_rows, positional_rows, option_rows;
  if (!c) {
    for (const auto& d : commands())
      if (!d.hidden) commands_rows.push_back({std::string(d.name), std::string(d.about)});
    commands_rows.push_back({"help", std::string(kHelpEntry)});
    for (const auto& f : kDaemonFlags) option_rows.push_back({std::string(f.long_name), std::string(f.help)});
    option_rows.push_back({"--help", "Print help"});
    option_rows.push_back({"--version", "Print version"});
  } else {
    for (const auto& a : c->args) {
      Row r{display(a), arg_help(a)};
      (a.long_name.empty() ? positional_rows : option_rows).push_back(std::move(r));
    }
    option_rows.push_back({"--help", "Print help"});
  }
  size_t width = 0;
  for (const auto* rows : {&commands_rows, &positional_rows, &option_rows})
    for (const auto& r : *rows) width = std::max(width, util::utf8_length(r.left));
  append_rows(out, "Commands", commands_rows, width);
  append_rows(out, "Arguments", positional_rows, width);
  append_rows(out, "Options", option_rows, width);
  return out;
}

Exit usage_error(const std::string& message, const CmdDef* c) {
  return Exit{2, {}, "error: " + message + "\n\nUsage: " + usage(c) + "\n\nFor more information, try '--help'.\n"};
}

std::string shown(std::string_view word) { return util::lossy_utf8(word); }

// ---- value conversion ----

using Value = std::variant<std::string, int64_t, uint64_t, double>;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::variant<int64_t, std::string> parse_i64(std::string_view s) {
  if (s.empty()) return std::string("cannot parse integer from empty string");
  bool neg = false;
  std::string_view digits = s;
  if (digits.front() == '+' || digits.front() == '-') {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!all_digits(digits)) return std::string("invalid digit found in string");
  // Accumulate negatively so the most negative value fits.
  int64_t v = 0;
  for (char ch : digits) {
    int d = ch - '0';
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10)
      return std::string(neg ? "number too small to fit in target type" : "number too large to fit in target type");
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == std::numeric_limits<int64_t>::min()) return std::string("number too large to fit in target type");
    v = -v;
  }
  return v;
}

std::variant<uint64_t, std::string> parse_u64(std::string_view s) {
  if (s.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (!all_digits(digits)) return std::string("invalid digit found in string");
  uint64_t v = 0;
  for (char ch : digits) {
    uint64_t d = static_cast<uint64_t>(ch - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10)
      return std::string("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

// Decimal floating point only: digits, optional fraction, optional exponent.
// Hex floats, "inf" and "nan" are refused.
bool float_syntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (!exp_digits) return false;
  }
  return i == s.size();
}

std::variant<Value, std::string> convert(const ArgDef& a, std::string_view raw) {
  switch (a.type) {
    case Type::Path:
      return Value(std::string(raw));
    case Type::Text:
      if (!util::is_valid_utf8(raw)) return std::string("invalid UTF-8");
      return Value(std::string(raw));
    case Type::I32:
    case Type::U32: {
      auto r = parse_i64(raw);
      if (auto* e = std::get_if<std::string>(&r)) return *e;
      int64_t v = std::get<int64_t>(r);
      int64_t lo = a.type == Type::I32 ? std::numeric_limits<int32_t>::min() : 0;
      int64_t hi = a.type == Type::I32 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<uint32_t>::max();
      if (v < lo || v > hi) return std::to_string(v) + " is not in " + std::to_string(lo) + "..=" + std::to_string(hi);
      return Value(v);
    }
    case Type::U64: {
      auto r = parse_u64(raw);
      if (auto* e = std::get_if<std::string>(&r)) return *e;
      return Value(std::get<uint64_t>(r));
    }
    case Type::F64: {
      if (!float_syntax(raw)) return std::string("invalid float literal");
      std::string copy(raw);
      return Value(std::strtod(copy.c_str(), nullptr));
    }
  }
  return std::string("unsupported type");
}

// A word that starts with "-" but reads as a negative number is a value, not an option.
bool negative_number(std::string_view w) {
  return w.size() > 1 && w[0] == '-' && ((w[1] >= '0' && w[1] <= '9') || w[1] == '.');
}

bool looks_like_option(std::string_view w) { return w.size() > 1 && w[0] == '-' && !negative_number(w); }

// ---- the parse ----

using Values = std::map<std::string_view, Value>;

struct Getter {
  const Values& v;
  std::string text(std::string_view n) const { return std::get<std::string>(v.at(n)); }
  std::optional<std::string> opt_text(std::string_view n) const {
    auto it = v.find(n);
    if (it == v.end()) return std::nullopt;
    return std::get<std::string>(it->second);
  }
  int32_t i32(std::string_view n) const { return static_cast<int32_t>(std::get<int64_t>(v.at(n))); }
  std::optional<int32_t> opt_i32(std::string_view n) const {
    auto it = v.find(n);
    if (it == v.end()) return std::nullopt;
    return static_cast<int32_t>(std::get<int64_t>(it->second));
  }
  uint32_t u32(std::string_view n) const { return static_cast<uint32_t>(std::get<int64_t>(v.at(n))); }
  uint64_t u64(std::string_view n) const { return std::get<uint64_t>(v.at(n)); }
  double f64(std::string_view n) const { return std::get<double>(v.at(n)); }
};

Cmd build(std::string_view name, const Values& values) {
  Getter g{values};
  if (name == "enroll")
    return Enroll{g.text("session_token"), g.text("display_name"), g.text("platform"), g.opt_text("hostname")};
  if (name == "connect") return Connect{};
  if (name == "forget") return Forget{};
  if (name == "test-screenshot")
    return TestScreenshot{g.text("out"), g.i32("display"), g.i32("max_width"), g.f64("quality")};
  if (name == "test-applescript") return TestApplescript{g.text("script")};
  if (name == "test-list-apps") return TestListApps{};
  if (name == "test-focus-app") return TestFocusApp{g.text("target")};
  if (name == "test-click") return TestClick{g.f64("x"), g.f64("y"), g.text("button"), g.opt_i32("target_pid")};
  if (name == "test-type") return TestType{g.text("text"), g.opt_i32("target_pid")};
  if (name == "test-key") return TestKey{g.text("keycode"), g.text("mods"), g.opt_i32("target_pid")};
  if (name == "test-ax-tree") return TestAxTree{g.text("target"), g.u32("depth")};
  if (name == "test-ax-click") return TestAxClick{g.text("target"), g.text("path")};
  if (name == "test-ax-set") return TestAxSet{g.text("target"), g.text("path"), g.text("value")};
  if (name == "test-tool") {
    auto shot = g.opt_text("shot_out");
    return TestTool{g.text("tool"), g.text("args"), shot ? std::optional<std::filesystem::path>(*shot) : std::nullopt,
                    g.u64("wait_secs")};
  }
  if (name == "tcc-status") return TccStatus{};
  if (name == "tcc-request") return TccRequest{g.text("category"), g.text("apps")};
  return ListInstalledApps{};
}

const CmdDef* find_command(std::string_view name) {
  for (const auto& d : commands())
    if (d.name == name) return &d;
  return nullptr;
}

std::variant<Cmd, Exit> parse_command(const CmdDef& c, std::span<const std::string> words, const Getenv& getenv) {
  Values values;
  std::vector<const ArgDef*> positionals;
  for (const auto& a : c.args)
    if (a.long_name.empty()) positionals.push_back(&a);
  size_t next_positional = 0;
  bool only_positionals = false;

  auto store = [&](const ArgDef& a, std::string_view raw) -> std::optional<Exit> {
    auto r = convert(a, raw);
    if (auto* e = std::get_if<std::string>(&r)) {
      if (*e == "invalid UTF-8") return usage_error("invalid UTF-8 was detected in one or more arguments", &c);
      return usage_error("invalid value '" + shown(raw) + "' for '" + display(a) + "': " + *e, &c);
    }
    values[a.name] = std::get<Value>(std::move(r));
    return std::nullopt;
  };

  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (!only_positionals && w == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && w.starts_with("--")) {
      size_t eq = w.find('=');
      std::string_view name = w.substr(0, eq);
      std::optional<std::string_view> inline_value;
      if (eq != std::string_view::npos) inline_value = w.substr(eq + 1);
      if (name == "--help") {
        if (inline_value)
          return usage_error(
              "unexpected value '" + shown(*inline_value) + "' for '--help' found; no more were expected", &c);
        return Exit{0, help_page(&c), {}};
      }
      const ArgDef* opt = nullptr;
      for (const auto& a : c.args)
        if (!a.long_name.empty() && a.long_name == name) opt = &a;
      if (!opt) return usage_error("unexpected argument '" + shown(w) + "' found", &c);
      if (values.contains(opt->name))
        return usage_error("the argument '" + display(*opt) + "' cannot be used multiple times", &c);
      std::string_view raw;
      if (inline_value) {
        raw = *inline_value;
      } else if (i + 1 < words.size() && !looks_like_option(words[i + 1])) {
        raw = words[++i];
      } else {
        return usage_error("a value is required for '" + display(*opt) + "' but none was supplied", &c);
      }
      if (auto e = store(*opt, raw)) return *e;
      continue;
    }
    if (!only_positionals && looks_like_option(w))
      return usage_error("unexpected argument '" + shown(w) + "' found", &c);
    if (next_positional >= positionals.size()) return usage_error("unexpected argument '" + shown(w) + "' found", &c);
    if (auto e = store(*positionals[next_positional++], w)) return *e;
  }

  std::vector<std::string> missing;
  for (const auto& a : c.args) {
    if (values.contains(a.name)) continue;
    if (!a.env.empty()) {
      if (const char* v = getenv(std::string(a.env).c_str())) {
        if (auto e = store(a, v)) return *e;
        continue;
      }
    }
    if (a.def) {
      if (auto e = store(a, *a.def)) return *e;
      continue;
    }
    if (a.required) missing.push_back(display(a));
  }
  if (!missing.empty()) {
    std::string m = "the following required arguments were not provided:";
    for (const auto& s : missing) m += "\n  " + s;
    return usage_error(m, &c);
  }
  return build(c.name, values);
}

// The parser's own `help` subcommand: `help` alone or `help <COMMAND>`.
Exit help_command(std::span<const std::string> words) {
  if (words.empty()) return Exit{0, help_page(nullptr), {}};
  if (words[0] == "--help")
    return Exit{0, std::string(kHelpEntry) + "\n\nUsage: " + std::string(kBin) + " help [COMMAND]\n", {}};
  if (words.size() > 1) return usage_error("unexpected argument '" + shown(words[1]) + "' found", nullptr);
  if (words[0] == "help") return help_command(std::span<const std::string>(words.begin(), 0));
  const CmdDef* c = find_command(words[0]);
  if (!c) return usage_error("unrecognized subcommand '" + shown(words[0]) + "'", nullptr);
  return Exit{0, help_page(c), {}};
}

}  // namespace

std::string_view command_name(const Cmd& cmd) { return commands().at(cmd.index()).name; }

std::variant<Cli, Exit> try_parse(const std::vector<std::string>& args, const Getenv& getenv) {
  Cli cli;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i];
    if (w == "--") {
      if (i + 1 < args.size()) return usage_error("unexpected argument '" + shown(args[i + 1]) + "' found", nullptr);
      break;
    }
    if (w.starts_with("--")) {
      size_t eq = w.find('=');
      std::string_view name = w.substr(0, eq);
      if (name == "--help" || name == "--version") {
        if (eq != std::string_view::npos)
          return usage_error("unexpected value '" + shown(w.substr(eq + 1)) + "' for '" + std::string(name) +
                                 "' found; no more were expected",
                             nullptr);
        if (name == "--help") return Exit{0, help_page(nullptr), {}};
        return Exit{0, std::string(kBin) + " " + VORNIK_VERSION + "\n", {}};
      }
      const DaemonFlag* flag = nullptr;
      for (const auto& f : kDaemonFlags)
        if (f.long_name == name) flag = &f;
      if (!flag) return usage_error("unexpected argument '" + shown(w) + "' found", nullptr);
      if (eq != std::string_view::npos)
        return usage_error("unexpected value '" + shown(w.substr(eq + 1)) + "' for '" + std::string(name) +
                               "' found; no more were expected",
                           nullptr);
      if (cli.*(flag->field))
        return usage_error("the argument '" + std::string(name) + "' cannot be used multiple times", nullptr);
      cli.*(flag->field) = true;
      continue;
    }
    if (looks_like_option(w)) return usage_error("unexpected argument '" + shown(w) + "' found", nullptr);
    std::span<const std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (w == "help") return help_command(rest);
    const CmdDef* c = find_command(w);
    if (!c) return usage_error("unrecognized subcommand '" + shown(w) + "'", nullptr);
    auto parsed = parse_command(*c, rest, getenv);
    if (auto* e = std::get_if<Exit>(&parsed)) return std::move(*e);
    cli.command = std::get<Cmd>(std::move(parsed));
    break;
  }
  // The daemon flags exclude one another.
  std::vector<std::string_view> set;
  for (const auto& f : kDaemonFlags)
    if (cli.*(f.field)) set.push_back(f.long_name);
  if (set.size() > 1)
    return usage_error("the argument '" + std::string(set[0]) + "' cannot be used with '" + std::string(set[1]) + "'",
                       nullptr);
  return cli;
}

Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto r = try_parse(args, [](const char* name) { return static_cast<const char*>(std::getenv(name)); });
  if (auto* cli = std::get_if<Cli>(&r)) return std::move(*cli);
  const Exit& e = std::get<Exit>(r);
  std::fwrite(e.out.data(), 1, e.out.size(), stdout);
  std::fwrite(e.err.data(), 1, e.err.size(), stderr);
  runtime::exit_process(e.code);
}

}  // namespace cli
