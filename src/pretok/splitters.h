// Hand-written splitters: the end of the piece that starts at pos.
#pragma once

#include <cstddef>

#include "pretok/pieces.h"

namespace velkorin {

// Precondition 0 <= pos < len; returns pos < end <= len. Pure, allocation-free.
size_t next_piece_end(PretokenizerKind kind, const char* text, size_t len, size_t pos);

}  // namespace velkorin
