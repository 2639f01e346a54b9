// The simulated Mac's Keychain: the world's "keychain" list of items.
#include "platform/keychain.h"

#include <mutex>

#include "platform/sim/sim_world.h"
#include "util/base64.h"

namespace platform::keychain {
namespace {

bool text_is(const nlohmann::json& item, const char* key, std::string_view want) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

bool matches(const nlohmann::json& item, std::string_view service, std::string_view account) {
  return item.is_object() && text_is(item, "service", service) && text_is(item, "account", account);
}

}  // namespace

std::expected<std::string, int> copy_generic_password(std::string_view service, std::string_view account) {
  auto& w = sim::world();
  std::lock_guard lock(w.mu);
  auto it = w.doc.find("keychain");
  if (it == w.doc.end() || !it->is_array()) return std::unexpected(kItemNotFound);
  for (const auto& item : *it) {
    if (!matches(item, service, account)) continue;
    // A stored status stands for a lookup that fails (access denied, locked).
    if (auto s = item.find("status"); s != item.end() && s->is_number_integer() && s->get<int>() != kSuccess)
      return std::unexpected(s->get<int>());
    if (auto d = item.find("data"); d != item.end() && d->is_string()) return d->get<std::string>();
    if (auto d = item.find("data_base64"); d != item.end() && d->is_string()) {
      if (auto bytes = util::base64::decode(d->get_ref<const std::string&>())) return *bytes;
    }
    return std::string();
  }
  return std::unexpected(kItemNotFound);
}

int delete_generic_password(std::string_view service, std::string_view account) {
  auto& w = sim::world();
  std::lock_guard lock(w.mu);
  auto it = w.doc.find("keychain");
  if (it == w.doc.end() || !it->is_array()) return kItemNotFound;
  bool found = false;
  for (const auto& item : *it) found = found || matches(item, service, account);
  if (!found) return kItemNotFound;
  // The next process must see the item gone.
  sim::change_locked(w, [&](nlohmann::json& doc) {
    auto items = doc.find("keychain");
    if (items == doc.end() || !items->is_array()) return;
    for (size_t i = items->size(); i-- > 0;)
      if (matches((*items)[i], service, account)) items->erase(i);
  });
  return kSuccess;
}

}  // namespace platform::keychain
