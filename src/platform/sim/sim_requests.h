// Permission requests in the simulated Mac: each is appended to the file
// "requests.log" names, and "faults.<name>_request" can make it slow.
#pragma once

#include <string_view>

namespace platform::sim {

// Appends `permission` as one line to the request log, then waits the
// request's injected delay. Call outside the world's lock.
void note_request(std::string_view permission);

}  // namespace platform::sim
