#include "support/fake_codex.h"

#include <sys/stat.h>

#include "support/support.h"

namespace testsupport::codex {

namespace fs = std::filesystem;

fs::path write_script(const fs::path& path, std::string_view body) {
  fs::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

fs::path write_fake(const fs::path& path, std::string_view version_output, int version_exit, std::string_view turn,
                    const fs::path& record) {
  std::string body = "if [ \"$1\" = --version ]; then\n";
  if (!record.empty()) body += "  echo \"$0\" >> '" + record.string() + "/probed'\n";
  body += "  printf '%s\\n' '" + std::string(version_output) + "'\n";
  body += "  exit " + std::to_string(version_exit) + "\nfi\n";
  body += turn;
  return write_script(path, body);
}

std::string recording_turn(const fs::path& record, bool wait) {
  std::string body = "r='" + record.string() + "'/\"$3\"\nmkdir -p \"$r\"\necho $$ > \"$r/pid\"\n";
  body += "printf '%s\\n' \"$@\" > \"$r/argv\"\n";
  body += "pwd -P > \"$r/cwd\"\n";
  body += "env > \"$r/env\"\n";
  body += "cat > \"$r/stdin\"\n";
  body += "echo '{\"type\":\"thread.started\"}'\n";
  body += "echo working >&2\n";
  if (wait) body += "while [ ! -e \"$r/go\" ]; do sleep 0.02; done\n";
  body += "echo '{\"type\":\"turn.completed\"}'\n";
  body += "exit 0";
  return body;
}

}  // namespace testsupport::codex
