// Small text rules the computer-use modules share: white space as the
// Unicode White_Space property. Lower-casing and UTF-8 decoding are util's
// (util/text.h).
#pragma once

#include <string>
#include <string_view>

#include "util/text.h"

namespace tools::cua::text {

bool is_space(char32_t cp);
// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s);

}  // namespace tools::cua::text
