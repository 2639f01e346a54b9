// One headless Chromium per test executable, for tests whose page scripts
// must run in a real browser. Started on first use, shared by every test of
// the executable, and killed (with every process it started) and reaped once
// the tests are over, or when the test process dies.
#pragma once

#include <string>

namespace testsupport {

// The browser's DevTools address, ws://127.0.0.1:PORT/devtools/browser/ID.
// Throws when Chromium cannot be started.
const std::string& chromium_devtools();

// The browser's process id (-1 when not started): a child of the test process.
int chromium_pid();

// Kills the browser's process group and reaps it; nothing when not started.
void stop_chromium();

// Processes whose command line names the shared browser's profile folder
// (0 once it is stopped).
int chromium_processes();

}  // namespace testsupport
