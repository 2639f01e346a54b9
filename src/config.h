// Endpoint configuration: the backend's base address and its WebSocket address.
#pragma once

#include <string>
#include <string_view>

#include "build_config.h"

namespace config {

// The host is a packaging setting (VORNIK_BACKEND_HOST at build time).
inline constexpr std::string_view kDefaultBackendUrl = "https://" VORNIK_BACKEND_HOST;

// VORNIK_BACKEND_URL exactly as set (even empty) when it is valid UTF-8, else the default.
std::string backend_url();
// The base address with https:// -> wss:// or http:// -> ws://, then "/ws/agent-sidecar".
std::string ws_url();

}  // namespace config
