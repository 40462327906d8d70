// Split patterns rewritten so that a regular-expression engine with older
// Unicode data classifies characters as our tables do (Unicode 16.0.0, the
// version of the tokenizers library and tiktoken).
//
// PCRE2 10.42 carries Unicode 14.0: to it the 10,301 characters assigned in
// 15.0, 15.1 and 16.0 are unassigned, so \p{L}+ would cut a word at U+2EBF0.
// Its \s also takes U+180E, which is not White_Space.
#pragma once

#include <string>
#include <string_view>

namespace velkorin {

// The pattern with its Unicode classes widened for an engine whose data is of
// Unicode `engine_version` ("14.0.0"): the code points assigned after that
// version are added to every \p{..}, \P{..}, \d and \D that names general
// categories, and \s and \S mean White_Space exactly. The rest of the pattern
// is copied unchanged, and so is a pattern the engine's data already matches.
//
// \p{Alphabetic} is widened by the new letters and letter numbers only (not
// by its new marks). Not widened, as no real split pattern needs it: \P{..}
// inside a bracketed class (the class would need a subtraction), the
// categories Cn and C (whose members shrink), scripts and other properties,
// \w (which the caller writes out), and POSIX classes.
std::string widen_unicode_classes(std::string_view pattern, std::string_view engine_version);

}  // namespace velkorin
