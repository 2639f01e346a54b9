// A scripted loopback peer from tests/peers/ run under python3 as a child
// process: it prints "PORT <n>" once it listens.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_ca.h"

namespace testsupport {

struct PeerProcess {
  pid_t pid = -1;
  int port = 0;
};

// Starts tests/peers/<script> with `args`, and with `tls` the server
// certificate and key; waits for its port. Throws when it does not start.
PeerProcess start_peer_process(const std::string& script, std::vector<std::string> args,
                               const std::optional<TestCa>& tls);
// Kills and reaps it (a pid of -1: nothing to do).
void stop_peer_process(const PeerProcess& peer);

}  // namespace testsupport
