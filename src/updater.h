// The self-updater: reads the update manifest, fetches and verifies a newer
// binary through a cache keyed by its digest, puts it in place of the running
// executable with one rename and ends the process so launchd starts the new one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/http.h"

namespace updater {

struct Timings {
  std::chrono::milliseconds first_check{60'000};
  std::chrono::milliseconds pause{21'600'000};  // from the end of one check to the next
  std::chrono::milliseconds manifest_timeout{10'000};
  std::chrono::milliseconds binary_timeout{120'000};
  std::chrono::milliseconds restart_grace{1'000};  // only reached if SIGTERM did not end us
  std::size_t max_binary = std::size_t{256} << 20;
  std::size_t max_manifest = std::size_t{1} << 20;  // a small JSON document
};

struct TargetBinary {
  std::string url;
  std::string sha256;
};

struct VersionManifest {
  std::string latest;
  std::optional<std::string> min_supported;
  std::optional<std::string> release_notes_url;
  std::map<std::string, TargetBinary> urls;
};

enum class Outcome { Installed, NothingToDo };

// The manifest key of the binary built for this processor ("x86_64-apple-darwin").
std::string target_key();

// The task body; returns only when its HTTP client cannot be built.
boost::asio::awaitable<void> run_loop();
boost::asio::awaitable<void> run_loop(Timings timings);

// One check. Blocking: run it on the blocking pool.
util::Result<Outcome> try_update_once(util::http::Client& client, const Timings& timings);

// VORNIK_UPDATE_URL when set (even empty), else the built-in address.
std::string manifest_url();
util::Result<VersionManifest> fetch_manifest(util::http::Client& client, const std::string& url,
                                             const Timings& timings);
util::Result<VersionManifest> parse_manifest(std::string_view text);

// True when dotted version `a` is newer than `b`.
bool is_newer(std::string_view a, std::string_view b);

util::Result<std::filesystem::path> cache_dir();
util::Result<std::filesystem::path> download_and_verify(util::http::Client& client, const TargetBinary& binary,
                                                        const Timings& timings);
// Reads `src`, checks the bytes still have digest `sha256`, writes them to a
// staging file beside the running executable and renames that over it.
util::Result<void> atomic_replace(const std::filesystem::path& src, const std::string& sha256);
// The same for the file `target` in place of the running executable.
util::Result<void> atomic_replace(const std::filesystem::path& src, const std::string& sha256,
                                  const std::filesystem::path& target);
[[noreturn]] void signal_self_for_restart(const Timings& timings);

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace updater
