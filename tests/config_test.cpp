#include "config.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(Config, BackendAndWebSocketAddresses) {
  struct Case {
    const char* backend;  // null: unset
    std::string base;
    std::string ws;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws/agent-sidecar"},
      {"https://example.test", "https://example.test", "wss://example.test/ws/agent-sidecar"},
      {"", "", "/ws/agent-sidecar"},
      {"https://example.test/", "https://example.test/", "wss://example.test//ws/agent-sidecar"},
      {"HTTP://Example.test", "HTTP://Example.test", "HTTP://Example.test/ws/agent-sidecar"},
      {"HTTPS://x", "HTTPS://x", "HTTPS://x/ws/agent-sidecar"},
      {" http://x ", " http://x ", " http://x /ws/agent-sidecar"},
      {"ftp://x", "ftp://x", "ftp://x/ws/agent-sidecar"},
      {nullptr, "https://" VORNIK_BACKEND_HOST, "wss://" VORNIK_BACKEND_HOST "/ws/agent-sidecar"},
      {"http://\xff", "https://" VORNIK_BACKEND_HOST,
       "wss://" VORNIK_BACKEND_HOST "/ws/agent-sidecar"},  // not UTF-8: the default
  };
  for (const auto& c : cases) {
    if (c.backend)
      setenv("VORNIK_BACKEND_URL", c.backend, 1);
    else
      unsetenv("VORNIK_BACKEND_URL");
    EXPECT_EQ(config::backend_url(), c.base);
    EXPECT_EQ(config::ws_url(), c.ws);
  }
  unsetenv("VORNIK_BACKEND_URL");
}
