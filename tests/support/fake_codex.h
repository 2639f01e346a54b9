// Fake `codex` programs: small sh scripts the tests write into temporary
// folders (never a real CLI). Each answers "--version" its own way; a run
// without "--version" behaves as its `turn` body says.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport::codex {

// Writes an executable "#!/bin/sh" script with `body` at `path` (folders created).
std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body);

// A fake that prints `version_output` and exits with `version_exit` for
// "--version" (after noting the probe in `record`/probed when `record` is
// given), and otherwise runs `turn`.
std::filesystem::path write_fake(const std::filesystem::path& path, std::string_view version_output,
                                 int version_exit = 0, std::string_view turn = "exit 0",
                                 const std::filesystem::path& record = {});

// A turn that records its process id, argv (one per line), working folder,
// environment and standard input in `record`/<session id>/ ("pid", "argv",
// "cwd", "env", "stdin"), prints a JSON line, a line on standard error, then
// waits until the file "go" appears there (not when `wait` is false), prints
// a second JSON line and exits 0.
std::string recording_turn(const std::filesystem::path& record, bool wait = false);

}  // namespace testsupport::codex
