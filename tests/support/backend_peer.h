// The python loopback backend (tests/peers/backend.py) driven from a test:
// every event it reports is kept; commands act on its newest connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/http_peer.h"
#include "support/support.h"

namespace testsupport {

// A program running in the background (the agent's `connect`), its standard
// output and error collected in a file; killed and reaped at the end.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  std::string output() const;
  // Waits until the output holds `text`.
  bool wait_output(const std::string& text, double timeout_s = kWaitLimit.count()) const;
  void stop();
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path log_;
  int pid_ = -1;
};

class PyBackend {
 public:
  // `tls` given: serves wss with its server certificate. `host` is the
  // loopback address to listen on.
  explicit PyBackend(const TestCa* tls = nullptr, std::string host = "127.0.0.1");
  ~PyBackend();
  PyBackend(const PyBackend&) = delete;
  PyBackend& operator=(const PyBackend&) = delete;

  uint16_t port() const { return port_; }

  void command(const nlohmann::json& cmd);
  void send_text(const std::string& text) { command({{"cmd", "send"}, {"text", text}}); }

  std::vector<nlohmann::json> events() const;
  // The "text" frames of connection `conn`, in order.
  std::vector<std::string> texts(int conn = 0) const;
  bool wait_until(const std::function<bool()>& pred, double timeout_s = kWaitLimit.count()) const;
  bool wait_event(const std::function<bool(const nlohmann::json&)>& pred, double timeout_s = kWaitLimit.count()) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace testsupport
