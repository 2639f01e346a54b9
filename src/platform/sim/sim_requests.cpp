#include "platform/sim/sim_requests.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sim/sim_world.h"

namespace platform::sim {

void note_request(std::string_view permission) {
  auto doc = read_fresh();
  const std::string log = doc.value("/requests/log"_json_pointer, std::string());
  if (!log.empty()) {
    static std::mutex mu;  // one line at a time from concurrent requests
    std::lock_guard lock(mu);
    std::ofstream(log, std::ios::app) << permission << '\n';
  }
  const auto delay_at = nlohmann::json::json_pointer("/faults/" + std::string(permission) + "_request/delay_ms");
  const int64_t delay_ms =
      doc.contains(delay_at) && doc.at(delay_at).is_number_integer() ? doc.at(delay_at).get<int64_t>() : 0;
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
}

}  // namespace platform::sim
