// The process-wide structured logger: one line per event on standard output,
// time, level, a fixed message and name=value fields, filtered by VORNIK_LOG.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The namespace is `logging`, not `util::log`: `log` is the C library's logarithm.
namespace logging {

enum class Level : uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

// The agent's own events; library events use other targets.
inline constexpr std::string_view kAgentTarget = "vornik_agent";
inline constexpr std::string_view kDefaultFilter = "vornik_agent=info,warn";
inline constexpr const char* kFilterEnv = "VORNIK_LOG";

// A Rust-style duration text: "1s", "1.5s", "250ms", "3µs".
std::string format_duration(std::chrono::nanoseconds d);

// A field's value is a view for texts (they outlive the call that logs them)
// and an owned text only when it has to be formatted.
struct Field {
  std::string_view name;
  std::string owned;
  std::string_view value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v ? v : "") {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <class I>
  requires std::is_integral_v<I> Field(std::string_view n, I v) : name(n), owned(std::to_string(v)), value(owned) {}
  template <class R, class P>
  Field(std::string_view n, std::chrono::duration<R, P> d)
      : name(n), owned(format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))), value(owned) {}
  Field(const Field& o) : name(o.name), owned(o.owned), value(o.value.data() == o.owned.data() ? owned : o.value) {}
  Field& operator=(const Field&) = delete;
};

// A parsed filter: comma-separated directives "target=level", "level" or "target".
// The directive with the longest matching target prefix decides.
struct Filter {
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives;

  static std::optional<Filter> parse(std::string_view text);
  bool enabled(std::string_view target, Level level) const;
  Level max_level() const;
};

struct Config {
  Filter filter;
  bool color = true;
};

// Filter and colour as the environment asks (VORNIK_LOG, NO_COLOR).
Config config_from_env();

// Installs the logger once; a second call is a fatal error (status 101).
void init_logging();
// Installs a logger with an explicit config and sink (tests); replaces any earlier one.
void install_for_test(Config config, std::function<void(std::string_view line)> sink);

bool enabled(Level level, std::string_view target = kAgentTarget);
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

// Formats one line without the time stamp when `with_time` is false (tests).
std::string format_line(Level level, std::string_view message, std::initializer_list<Field> fields, bool color,
                        bool with_time = true);

inline void error(std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Error)) event(Level::Error, kAgentTarget, m, f);
}
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Warn)) event(Level::Warn, kAgentTarget, m, f);
}
inline void info(std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Info)) event(Level::Info, kAgentTarget, m, f);
}
inline void debug(std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Debug)) event(Level::Debug, kAgentTarget, m, f);
}

}  // namespace logging
