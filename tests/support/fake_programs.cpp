#include "support/fake_programs.h"

#include <sys/stat.h>

#include "support/support.h"

namespace testsupport {

std::string sh_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::filesystem::path write_fake_program(const std::filesystem::path& path, const std::string& body) {
  std::string calls = sh_quote(path.string() + ".calls");
  std::string script = "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\000'; } >> " + calls +
                       "\n" + body + "\n";
  // Written to a sibling and renamed: a program being replaced may still run.
  auto tmp = path.string() + ".tmp";
  write_file(tmp, script);
  ::chmod(tmp.c_str(), 0755);
  std::filesystem::rename(tmp, path);
  return path;
}

std::vector<std::vector<std::string>> fake_calls(const std::filesystem::path& program) {
  std::vector<std::vector<std::string>> calls;
  std::error_code ec;
  if (!std::filesystem::exists(program.string() + ".calls", ec)) return calls;
  std::string log = read_file(program.string() + ".calls");
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\0', start);
    if (end == std::string::npos) break;  // a call still being written
    std::string record = log.substr(start, end - start);
    std::vector<std::string> args;
    size_t a = 0;
    while (a < record.size()) {
      size_t sep = record.find('\037', a);
      if (sep == std::string::npos) sep = record.size();
      args.push_back(record.substr(a, sep - a));
      a = sep + 1;
    }
    calls.push_back(std::move(args));
    start = end + 1;
  }
  return calls;
}

}  // namespace testsupport
