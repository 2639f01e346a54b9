#include "keychain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "platform/keychain.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace keychain {
namespace {

std::string shown(const std::filesystem::path& p) { return util::lossy_utf8(p.native()); }

// Where UTF-8 validation stops: the valid prefix length, and the length of the
// bad sequence (0 when the text ends inside a sequence).
struct Utf8Stop {
  size_t valid_up_to;
  size_t error_len;
};

std::optional<Utf8Stop> utf8_stop(std::string_view s) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = at(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t width = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (!width) return Utf8Stop{i, 1};
    unsigned char lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= s.size()) return Utf8Stop{i, 0};
      unsigned char c = at(i + k);
      bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return Utf8Stop{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string utf8_error_text(const Utf8Stop& stop) {
  if (stop.error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(stop.valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(stop.error_len) + " bytes from index " +
         std::to_string(stop.valid_up_to);
}

// A variable's bytes as a debug string: quoted, escapes, \xHH for bytes that are not UTF-8.
std::string debug_bytes(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto stop = utf8_stop(s);
    size_t valid = stop ? stop->valid_up_to : s.size();
    std::string q = util::quoted(s.substr(0, valid));
    out += q.substr(1, q.size() - 2);
    s.remove_prefix(valid);
    if (!stop) break;
    size_t bad = stop->error_len ? stop->error_len : s.size();
    for (size_t i = 0; i < bad; ++i) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(s[i]));
      out += buf;
    }
    s.remove_prefix(bad);
  }
  return out + "\"";
}

// A writer takes its lock right after creating the file; one younger than
// this may still be between the two steps.
constexpr time_t kStaleAfterSeconds = 2;

// Removes the temporary sibling of `p` when a killed write left it there: it
// holds a token. One that a live writer holds, or that was made an instant
// ago, stays. Nothing here fails the caller.
void remove_stale_temp(const std::filesystem::path& p) {
  if (p.empty()) return;
  std::filesystem::path t = temp_path(p);
  if (t == p) return;
  struct stat st;
  if (::lstat(t.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  util::Fd f(::open(t.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) return;
  struct stat held;
  if (::fstat(f.get(), &held) != 0 || held.st_ino != st.st_ino || held.st_dev != st.st_dev) return;
  if (::time(nullptr) - held.st_mtime < kStaleAfterSeconds) return;
  if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) return;
  if (::unlink(t.c_str()) == 0) logging::debug("removed a stale temporary state file", {{"path", shown(t)}});
}

void delete_legacy_items() {
  platform::keychain::delete_generic_password(legacy_keychain::kService, legacy_keychain::kTokenAccount);
  platform::keychain::delete_generic_password(legacy_keychain::kService, legacy_keychain::kIdAccount);
}

}  // namespace

util::Result<std::filesystem::path> state_path() {
  if (const char* f = std::getenv("VORNIK_AGENT_TOKEN_FILE")) return std::filesystem::path(f);
  const char* home = std::getenv("HOME");
  if (!home) return std::unexpected(util::Error("environment variable not found").context("HOME env var not set"));
  if (!util::is_valid_utf8(home))
    return std::unexpected(util::Error("environment variable was not valid unicode: " + debug_bytes(home))
                               .context("HOME env var not set"));
  return std::filesystem::path(home) / "Library/Application Support" / "ai.vornik.agent" / "state.json";
}

std::filesystem::path temp_path(const std::filesystem::path& path) {
  const std::string& s = path.native();
  // The file name is the last component; trailing slashes and "." components do not count.
  size_t end = s.size();
  for (;;) {
    while (end > 1 && s[end - 1] == '/') --end;
    if (end >= 2 && s[end - 1] == '.' && s[end - 2] == '/') {
      end -= 2;
      continue;
    }
    break;
  }
  size_t start = s.rfind('/', end == 0 ? 0 : end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  std::string_view name(s.data() + start, end - start);
  if (name.empty() || name == "." || name == ".." || name == "/") return path;
  size_t dot = name.rfind('.');
  size_t stem_end = (dot == std::string_view::npos || dot == 0) ? end : start + dot;
  return std::filesystem::path(s.substr(0, stem_end) + ".json.tmp");
}

util::Result<void> write_state(const std::filesystem::path& p, std::string_view device_token,
                               std::string_view device_id) {
  // An empty path would put the token into the working folder as ".json.tmp".
  if (p.empty()) return util::fail("Could not write state file: the state file path is empty");

  util::json doc = util::json::object();
  doc["device_id"] = device_id;
  doc["device_token"] = device_token;
  std::string bytes = util::dump(doc);

  std::filesystem::path parent = p.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(util::os_error(ec.value()).context("Could not create state dir " + shown(parent)));
  }

  std::filesystem::path t = temp_path(p);
  util::Fd held;  // locked until the rename is done
  if (auto w = util::write_locked_temp(t, bytes, {.mode = 0600, .sync = true}, held); !w)
    return std::unexpected(std::move(w.error()).context("Could not write state file at " + shown(t)));

  struct stat st;
  if (::stat(t.c_str(), &st) != 0) return std::unexpected(util::os_error(errno));
  if (::chmod(t.c_str(), 0600) != 0)
    return std::unexpected(util::os_error(errno).context("Could not chmod 0600 " + shown(t)));

  if (::rename(t.c_str(), p.c_str()) != 0)
    return std::unexpected(util::os_error(errno).context("Could not rename " + shown(t) + " -> " + shown(p)));
  return {};
}

util::Result<void> store_token(std::string_view device_token, std::string_view device_id) {
  auto p = state_path();
  if (!p) return std::unexpected(std::move(p.error()));
  return write_state(*p, device_token, device_id);
}

util::Result<Credentials> read_token() {
  auto p = state_path();
  if (!p) return std::unexpected(std::move(p.error()));
  remove_stale_temp(*p);

  struct stat st;
  if (::stat(p->c_str(), &st) != 0) {
    // No state file yet: move the items of earlier versions over, once.
    auto legacy = legacy_keychain::try_read();
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    if (!*legacy)
      return util::fail("No device_token found at " + shown(*p) +
                        " or in legacy Keychain — run `vornik-agent enroll` first");
    if (auto w = write_state(*p, (*legacy)->device_token, (*legacy)->device_id); !w)
      return std::unexpected(std::move(w.error()).context("Could not migrate Keychain → file"));
    delete_legacy_items();
    logging::info("migrated device token from legacy Keychain → " + shown(*p));
    return std::move(**legacy);
  }

  auto bytes = util::read_file_or_errno(*p);
  if (!bytes)
    return std::unexpected(util::os_error(bytes.error()).context("Could not read state file at " + shown(*p)));
  util::json doc;
  try {
    doc = util::json::parse(*bytes);
  } catch (const util::json::exception& e) {
    return std::unexpected(util::Error(util::json_error_text(e)).context("State file is not valid JSON"));
  }
  auto text = [&](const char* key) -> const std::string* {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* token = text("device_token");
  if (!token) return util::fail("state file missing device_token");
  const std::string* id = text("device_id");
  if (!id) return util::fail("state file missing device_id");
  return Credentials{*token, *id};
}

util::Result<void> clear() {
  auto p = state_path();
  if (!p) return std::unexpected(std::move(p.error()));
  remove_stale_temp(*p);
  ::unlink(p->c_str());
  delete_legacy_items();
  return {};
}

namespace legacy_keychain {

util::Result<std::optional<Credentials>> try_read() {
  auto token = platform::keychain::copy_generic_password(kService, kTokenAccount);
  if (!token) return std::nullopt;
  auto id = platform::keychain::copy_generic_password(kService, kIdAccount);
  if (!id) return std::nullopt;
  if (auto stop = utf8_stop(*token))
    return std::unexpected(util::Error(utf8_error_text(*stop)).context("legacy keychain device_token not UTF-8"));
  if (auto stop = utf8_stop(*id))
    return std::unexpected(util::Error(utf8_error_text(*stop)).context("legacy keychain device_id not UTF-8"));
  return Credentials{std::move(*token), std::move(*id)};
}

}  // namespace legacy_keychain

}  // namespace keychain
