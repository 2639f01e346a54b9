// The command line of vornik-agent: three daemon flags and seventeen subcommands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Namespace `cli`, not `app::cli`: the command line's record is read by every subcommand and its tests.
namespace cli {

struct Enroll {
  std::string session_token;
  std::string display_name;
  std::string platform;
  std::optional<std::string> hostname;
};
struct Connect {};
struct Forget {};
struct TestScreenshot {
  std::filesystem::path out;
  int32_t display = 0;
  int32_t max_width = 0;
  double quality = 0;
};
struct TestApplescript {
  std::string script;
};
struct TestListApps {};
struct TestFocusApp {
  std::string target;
};
struct TestClick {
  double x = 0;
  double y = 0;
  std::string button;
  std::optional<int32_t> target_pid;
};
struct TestType {
  std::string text;
  std::optional<int32_t> target_pid;
};
struct TestKey {
  std::string keycode;
  std::string mods;
  std::optional<int32_t> target_pid;
};
struct TestAxTree {
  std::string target;
  uint32_t depth = 3;
};
struct TestAxClick {
  std::string target;
  std::string path;
};
struct TestAxSet {
  std::string target;
  std::string path;
  std::string value;
};
struct TestTool {
  std::string tool;
  std::string args;
  std::optional<std::filesystem::path> shot_out;
  uint64_t wait_secs = 0;
};
struct TccStatus {};
struct TccRequest {
  std::string category;
  std::string apps;
};
struct ListInstalledApps {};

using Cmd = std::variant<Enroll, Connect, Forget, TestScreenshot, TestApplescript, TestListApps, TestFocusApp,
                         TestClick, TestType, TestKey, TestAxTree, TestAxClick, TestAxSet, TestTool, TccStatus,
                         TccRequest, ListInstalledApps>;

// The subcommand's name as typed on the command line ("test-tool").
std::string_view command_name(const Cmd& cmd);

struct Cli {
  bool install_daemon = false;
  bool uninstall_daemon = false;
  bool status = false;
  std::optional<Cmd> command;

  // Parses the process arguments. Usage errors, --help and --version print
  // and end the process here (status 2, 0 and 0).
  static Cli parse(int argc, char** argv);
};

// What the parser decided instead of a `Cli`: text for each stream and a status.
struct Exit {
  int code = 0;
  std::string out;
  std::string err;
};

// Environment lookup (null when the variable is unset); tests pass their own.
using Getenv = std::function<const char*(const char*)>;

// The parse without side effects: `args` excludes the program name.
std::variant<Cli, Exit> try_parse(const std::vector<std::string>& args, const Getenv& getenv);

}  // namespace cli
