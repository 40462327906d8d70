// Binding of Python call arguments to parameters, and their conversion into
// native values. One static signature per method drives the binder; each
// method body then converts its bound arguments with the converter of each
// parameter's kind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/errors.h"
#include "python/py_object.h"

namespace velkorin::python {

inline constexpr size_t MAX_PARAMS = 10;

// A method's name and its parameters in order; the first n_required have no
// default. Every parameter may be given by position or by keyword.
struct Signature {
  const char* name;
  uint8_t n_required;
  std::array<const char*, MAX_PARAMS> params{};  // unused slots stay null

  constexpr size_t n_params() const {
    size_t n = 0;
    while (n < MAX_PARAMS && params[n]) ++n;
    return n;
  }
};

// Every method of the class and the constructor, in method-table order.
enum class Method : uint8_t {
  Reduce,
  FromPretrained,
  FromTiktoken,
  EncodeOrdinary,
  EncodeOrdinaryNoPrefix,
  SetSpecialTokens,
  EncodeSpecial,
  EncodeSpecialBatch,
  EncodeToBytes,
  EncodeOrdinaryStream,
  EncodeOrdinaryScan,
  CountTokens,
  EncodeWithOffsets,
  EncodeOrdinaryBatch,
  CountTokensBatch,
  EncodeBatch,
  EncodeSpecialPadded,
  DecodeBatch,
  Decode,
  DecodeArray,
  DecodeStream,
  StepDecodeStreams,
  New,
};

inline constexpr Signature SIGNATURES[] = {
    {"__reduce__", 0, {}},
    {"from_pretrained", 1, {"repo_id", "revision"}},
    {"from_tiktoken", 1, {"name"}},
    {"encode_ordinary", 1, {"text"}},
    {"encode_ordinary_no_prefix", 1, {"text"}},
    {"set_special_tokens", 5, {"contents", "ids", "lstrip", "rstrip", "scheme"}},
    {"encode_special", 1, {"text"}},
    {"encode_special_batch", 1, {"texts", "num_threads"}},
    {"encode_to_bytes", 1, {"text"}},
    {"_encode_ordinary_stream", 1, {"text"}},
    {"_encode_ordinary_scan", 1, {"text"}},
    {"count_tokens", 1, {"text"}},
    {"encode_with_offsets", 1, {"text"}},
    {"encode_ordinary_batch", 1, {"texts", "num_threads"}},
    {"count_tokens_batch", 1, {"texts", "num_threads"}},
    {"encode_batch", 1, {"texts", "max_length", "pad_id", "num_threads"}},
    {"encode_special_padded", 3,
     {"texts", "prefix", "suffix", "max_length", "pad_id", "truncation", "pad_to_max", "pad_left",
      "trunc_left", "num_threads"}},
    {"decode_batch", 1, {"sequences", "num_threads"}},
    {"decode", 1, {"tokens"}},
    {"decode_array", 1, {"tokens"}},
    {"decode_stream", 0, {"ids", "skip_special_tokens"}},
    {"step_decode_streams", 2, {"streams", "ids"}},
    {"__new__", 1, {"path"}},
};
static_assert(std::size(SIGNATURES) == static_cast<size_t>(Method::New) + 1);

constexpr const Signature& signature(Method m) { return SIGNATURES[static_cast<size_t>(m)]; }

// The bound arguments in parameter order, borrowed from the call; null where
// a parameter with a default was not given.
struct BoundArgs {
  std::array<PyObject*, MAX_PARAMS> values{};
  PyObject* operator[](size_t i) const { return values[i]; }
};

// Binds a METH_FASTCALL | METH_KEYWORDS call. False with TypeError set on
// too many positional arguments, an unknown or repeated keyword, or a
// missing required argument.
bool bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, BoundArgs& out);
// The same for a call given as an argument tuple and a keyword dict (or null).
bool bind_tuple_and_dict(const Signature& sig, PyObject* args, PyObject* kwargs, BoundArgs& out);

// Converters, one per kind of parameter. Each returns false with the error
// set. They report errors as the value's own: convert_argument adds the
// parameter's name.

// str (or a subclass): its UTF-8 form, cached in and borrowed from the str.
bool to_text(PyObject* obj, std::string_view& out);
// None means absent; anything else as to_text.
bool to_optional_text(PyObject* obj, std::optional<std::string_view>& out);
// A sequence (not a str) of str, copied.
bool to_texts(PyObject* obj, std::vector<std::string>& out);
// A sequence (not a str) of str, not copied: each view is the str's cached
// UTF-8 form, kept alive by the reference beside it.
using BorrowedText = std::pair<PyRef, std::string_view>;
bool to_borrowed_texts(PyObject* obj, std::vector<BorrowedText>& out);
// int read as signed 64-bit, required to be in 0 .. 4294967295.
bool to_u32(PyObject* obj, uint32_t& out);
// A sequence (not a str) of ints, each as to_u32.
bool to_ids(PyObject* obj, std::vector<uint32_t>& out);
// The same, or a buffer of integers of one dimension (a numpy array of any
// integer dtype, array.array, memoryview), read in place, each item in
// 0 .. 4294967295.
bool to_ids_or_buffer(PyObject* obj, std::vector<uint32_t>& out);
// A sequence (not a str) of sequences of ints, each as to_ids.
bool to_id_lists(PyObject* obj, std::vector<std::vector<uint32_t>>& out);
// int in 0 .. 255.
bool to_u8(PyObject* obj, uint8_t& out);
// Anything with __index__, not negative; None is refused.
bool to_size(PyObject* obj, size_t& out);
// None means no value; anything else as to_size.
bool to_optional_size(PyObject* obj, std::optional<size_t>& out);
// int as signed 64-bit.
bool to_i64(PyObject* obj, int64_t& out);
// A sequence (not a str) of ints, each as to_i64.
bool to_i64s(PyObject* obj, std::vector<int64_t>& out);
// bool, or a numpy bool scalar by its truth value; an int is refused.
bool to_bool(PyObject* obj, bool& out);
// A sequence (not a str) of bools as bytes 0/1, each as to_bool.
bool to_bools(PyObject* obj, std::vector<uint8_t>& out);

// Converts a bound argument; a TypeError is re-raised with the prefix
// "argument '{name}': ". An absent argument (null) leaves out at its default.
template <class T, class Convert>
bool convert_argument(const char* name, PyObject* obj, T& out, Convert convert) {
  if (!obj || convert(obj, out)) return true;
  prefix_argument_error(name);
  return false;
}

}  // namespace velkorin::python
