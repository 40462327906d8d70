// Python results built from finished native arrays, with the lock held.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "python/py_object.h"

namespace velkorin::python {

// A list of int, preallocated and filled by index.
PyObject* list_from_ids(std::span<const uint32_t> ids);

// The ids as native-endian uint32, copied into a bytes object in one block.
PyObject* bytes_from_ids(std::span<const uint32_t> ids);

// A str from decoded bytes; every maximal ill-formed subsequence becomes
// U+FFFD, exactly as bytes.decode("utf-8", "replace") does.
PyObject* text_from_bytes(std::string_view bytes);

}  // namespace velkorin::python
