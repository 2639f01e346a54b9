// The commands the desktop app runs in onboarding and settings: the
// permission state, asking for one permission, and the Automation candidates.
// Each prints one compact JSON line with sorted keys.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "main/cli.h"

namespace app {

// Each returns 1 when its JSON line could not be written.
// {"accessibility", "screen_recording"}; never prompts. 0 once printed.
int tcc_status();
// 0 once the JSON line is printed; 2 for an unknown category or automation without apps.
boost::asio::awaitable<int> tcc_request(cli::TccRequest cmd);
// {"apps": [...]} in candidate order. 0 once printed.
int list_installed_apps();

// The --apps list: split at ",", trimmed, blanks dropped.
std::vector<std::string> split_apps(std::string_view apps);

}  // namespace app
