// Generic-password items of the login Keychain: read and delete, nothing else.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform::keychain {

// Security framework status codes.
inline constexpr int kSuccess = 0;
inline constexpr int kItemNotFound = -25300;

// The item's data, any bytes; or the status of the failed lookup.
std::expected<std::string, int> copy_generic_password(std::string_view service, std::string_view account);

// Deletes the item; kSuccess, kItemNotFound or another status.
int delete_generic_password(std::string_view service, std::string_view account);

}  // namespace platform::keychain
