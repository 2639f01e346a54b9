// Endpoint configuration: the backend's base address and its WebSocket address.
#pragma once

#include <string>
#include <string_view>

namespace config {

inline constexpr std::string_view kDefaultBackendUrl = "https://api.vornik.ai";

// VORNIK_BACKEND_URL exactly as set (even empty) when it is valid UTF-8, else the default.
std::string backend_url();
// The base address with https:// -> wss:// or http:// -> ws://, then "/ws/agent-sidecar".
std::string ws_url();

}  // namespace config
