// The device state store: device token and device id in "state.json" (mode
// 0600), with a one-time move from the Keychain items of earlier versions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace keychain {

// (device token, device id), token first.
struct Credentials {
  std::string device_token;
  std::string device_id;
};

// VORNIK_AGENT_TOKEN_FILE when present (any bytes, even empty), else
// $HOME/Library/Application Support/ai.vornik.agent/state.json.
util::Result<std::filesystem::path> state_path();

// Reads the state file; without one, moves the legacy Keychain items into it.
util::Result<Credentials> read_token();

// Writes the credentials to the state path.
util::Result<void> store_token(std::string_view device_token, std::string_view device_id);

// Writes {"device_id":…,"device_token":…} to `path` through a 0600 temporary sibling and a rename.
util::Result<void> write_state(const std::filesystem::path& path, std::string_view device_token,
                               std::string_view device_id);

// Removes the state file and the legacy items; failures of either are ignored.
util::Result<void> clear();

// The temporary sibling of a state path: its extension replaced by "json.tmp".
std::filesystem::path temp_path(const std::filesystem::path& path);

// A namespace of its own: the items an older release kept in the Keychain, read once to move them.
namespace legacy_keychain {

inline constexpr std::string_view kService = "ai.vornik.agent";
inline constexpr std::string_view kTokenAccount = "device_token";
inline constexpr std::string_view kIdAccount = "device_id";

// Both items, or nothing when either cannot be read; an error when one is not UTF-8.
util::Result<std::optional<Credentials>> try_read();

}  // namespace legacy_keychain

}  // namespace keychain
