// Human key chords ("cmd+shift+a", "Ctrl + Left") to a macOS virtual key
// code of the US ANSI keyboard and Quartz event flags.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tools::cua::keys {

struct Chord {
  uint16_t key = 0;
  uint64_t flags = 0;
  bool operator==(const Chord&) const = default;
};

// Errors are plain message texts ("empty key", "unknown key \"x\" — …").
std::expected<Chord, std::string> chord(std::string_view text);
// Whether the chord presses Return or the keypad's Enter, with or without
// modifiers: the keys that submit a form or send a message. False for a
// chord that does not parse.
bool presses_return(std::string_view text);
// Whether the chord may type or delete text where the focus is: every key but
// Return and the keypad's Enter, Tab, Escape, the arrows, Home, End, the page
// keys and the function keys, with any modifiers (cmd+v pastes, ctrl+d
// deletes, cmd+Backspace deletes a line). False for a chord that does not
// parse.
bool edits_text(std::string_view text);

// The key-name table: lower-case name → virtual key code; nullopt when unknown.
std::optional<uint16_t> key_code(std::string_view lower_name);
// Every name of the table, for tests and help texts.
std::span<const std::pair<std::string_view, uint16_t>> key_names();

}  // namespace tools::cua::keys
