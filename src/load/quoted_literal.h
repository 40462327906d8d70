// A string as a double-quoted literal, for messages and reprs.
#pragma once

#include <string>
#include <string_view>

namespace velkorin {

// s between double quotes, with backslash, quote, tab, CR, LF and NUL escaped
// and characters that would be invisible or confusing (controls, format
// characters, unassigned and private-use code points, separators other than
// the space, combining extenders) written as \u{hex}. A byte that does not
// start valid UTF-8 stands for itself.
std::string quoted_literal(std::string_view s);

}  // namespace velkorin
