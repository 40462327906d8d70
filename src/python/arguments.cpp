#include "python/arguments.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace velkorin::python {

namespace {

// The call's name as messages show it, e.g. "Tokenizer.encode_ordinary()".
PyRef call_name(const Signature& sig) {
  return PyRef::steal(PyUnicode_FromFormat("Tokenizer.%s()", sig.name));
}

bool too_many_positional(const Signature& sig, Py_ssize_t nargs) {
  PyRef name = call_name(sig);
  if (!name) return false;
  const char* verb = nargs == 1 ? "was" : "were";
  size_t n_params = sig.n_params();
  if (sig.n_required == n_params) {
    PyErr_Format(PyExc_TypeError, "%U takes %zu positional arguments but %zd %s given", name.get(),
                 n_params, nargs, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%U takes from %d to %zu positional arguments but %zd %s given",
                 name.get(), static_cast<int>(sig.n_required), n_params, nargs, verb);
  }
  return false;
}

// Places one keyword argument, or fails on a name that is no parameter or a
// parameter that already has a value.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, BoundArgs& out) {
  if (!PyUnicode_Check(key)) {
    PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    return false;
  }
  size_t n_params = sig.n_params();
  for (size_t i = 0; i < n_params; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) != 0) continue;
    if (out.values[i]) {
      PyRef name = call_name(sig);
      if (name)
        PyErr_Format(PyExc_TypeError, "%U got multiple values for argument '%s'", name.get(), sig.params[i]);
      return false;
    }
    out.values[i] = value;
    return true;
  }
  PyRef name = call_name(sig);
  if (name) PyErr_Format(PyExc_TypeError, "%U got an unexpected keyword argument '%U'", name.get(), key);
  return false;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) s += ',';
      s += i + 1 == names.size() ? " and " : " ";
    }
    s += '\'';
    s += names[i];
    s += '\'';
  }
  return s;
}

bool check_required(const Signature& sig, const BoundArgs& out) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < sig.n_required; ++i)
    if (!out.values[i]) missing.push_back(sig.params[i]);
  if (missing.empty()) return true;
  PyRef name = call_name(sig);
  if (name) {
    PyErr_Format(PyExc_TypeError, "%U missing %zu required positional %s: %s", name.get(), missing.size(),
                 missing.size() == 1 ? "argument" : "arguments", quoted_list(missing).c_str());
  }
  return false;
}

bool place_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, BoundArgs& out) {
  if (static_cast<size_t>(nargs) > sig.n_params()) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out.values[i] = args[i];
  return true;
}

constexpr size_t MAX_RESERVE = size_t{1} << 20;
constexpr const char* RANGE_ERROR = "out of range integral type conversion attempted";
constexpr const char* STR_REFUSAL =
    "a str cannot be taken as a sequence of items; pass a list or tuple of them";

// The shared shape of every sequence parameter: a str is refused, anything
// PySequence_Check accepts is iterated (its length only sizes the vector),
// and each element goes through its own converter.
template <class T, class Element>
bool to_sequence(PyObject* obj, std::vector<T>& out, Element element) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, STR_REFUSAL);
    return false;
  }
  if (!PySequence_Check(obj)) {
    set_instance_error(obj, "Sequence");
    return false;
  }
  out.clear();
  // The length is a hint only: a failing __len__ is ignored, and an absurd one
  // must not turn into a huge allocation, so the first reservation is capped.
  Py_ssize_t hint = PyObject_Size(obj);
  if (hint < 0) PyErr_Clear();
  else out.reserve(std::min(static_cast<size_t>(hint), MAX_RESERVE));
  PyRef iter = PyRef::steal(PyObject_GetIter(obj));
  if (!iter) return false;
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    T value{};
    if (!element(item.get(), value)) return false;
    out.push_back(std::move(value));
  }
  return !PyErr_Occurred();
}

}  // namespace

bool bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   BoundArgs& out) {
  if (!place_positional(sig, args, nargs, out)) return false;
  Py_ssize_t n_keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < n_keywords; ++k)
    if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
  return check_required(sig, out);
}

bool bind_tuple_and_dict(const Signature& sig, PyObject* args, PyObject* kwargs, BoundArgs& out) {
  if (!place_positional(sig, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), out)) return false;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (!place_keyword(sig, key, value, out)) return false;
  }
  return check_required(sig, out);
}

bool to_text(PyObject* obj, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    set_instance_error(obj, "str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);  // lone surrogates: UnicodeEncodeError
  if (!data) return false;
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

bool to_optional_text(PyObject* obj, std::optional<std::string_view>& out) {
  if (obj == Py_None) {
    out.reset();
    return true;
  }
  std::string_view text;
  if (!to_text(obj, text)) return false;
  out = text;
  return true;
}

bool to_texts(PyObject* obj, std::vector<std::string>& out) {
  return to_sequence(obj, out, [](PyObject* item, std::string& value) {
    std::string_view text;
    if (!to_text(item, text)) return false;
    value.assign(text);
    return true;
  });
}

bool to_borrowed_texts(PyObject* obj, std::vector<BorrowedText>& out) {
  return to_sequence(obj, out, [](PyObject* item, BorrowedText& value) {
    if (!to_text(item, value.second)) return false;
    value.first = PyRef::borrow(item);
    return true;
  });
}

bool to_u32(PyObject* obj, uint32_t& out) {
  long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < 0 || v > static_cast<long long>(std::numeric_limits<uint32_t>::max())) {
    PyErr_SetString(PyExc_OverflowError, RANGE_ERROR);
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

bool to_ids(PyObject* obj, std::vector<uint32_t>& out) {
  // A list of exact ints in range, the common case, is read in place: reading
  // such items runs no Python code, so the result is what iterating gives.
  // Anything else starts over on the general path, which raises its errors.
  if (PyList_CheckExact(obj)) {
    const Py_ssize_t n = PyList_GET_SIZE(obj);
    out.resize(static_cast<size_t>(n));
    Py_ssize_t i = 0;
    for (; i < n; ++i) {
      // The int objects lie wherever they were made: fetching a few ahead
      // overlaps their cache misses.
      constexpr Py_ssize_t AHEAD = 32;
      if (i + AHEAD < n) __builtin_prefetch(PyList_GET_ITEM(obj, i + AHEAD));
      PyObject* item = PyList_GET_ITEM(obj, i);
      if (!PyLong_CheckExact(item)) break;
#if PY_VERSION_HEX < 0x030C0000
      // Up to 3.11 an int below 2**30 is one digit: its value, read in place.
      if (Py_SIZE(item) == 1) {
        out[static_cast<size_t>(i)] = reinterpret_cast<PyLongObject*>(item)->ob_digit[0];
        continue;
      }
#endif
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
      if (overflow != 0 || v < 0 || v > static_cast<long long>(std::numeric_limits<uint32_t>::max())) break;
      out[static_cast<size_t>(i)] = static_cast<uint32_t>(v);
    }
    if (i == n) return true;
  }
  return to_sequence(obj, out, to_u32);
}

namespace {

// The struct code of a buffer's format when it is one integer item in native
// byte order ("q", "@I", "=h", "<Q" on a little-endian machine, ...), else 0.
char native_integer_code(const char* format) {
  std::string_view f = format ? format : "B";
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr std::string_view NATIVE_ORDER = "@=<";
#else
  constexpr std::string_view NATIVE_ORDER = "@=>!";
#endif
  if (!f.empty() && NATIVE_ORDER.find(f[0]) != std::string_view::npos) f.remove_prefix(1);
  const bool integer = f.size() == 1 && std::string_view("bBhHiIlLqQnN").find(f[0]) != std::string_view::npos;
  return integer ? f[0] : 0;
}

template <typename T>
bool read_ids(const Py_buffer& view, std::vector<uint32_t>& out) {
  const Py_ssize_t n = view.shape[0];
  const Py_ssize_t stride = view.strides ? view.strides[0] : view.itemsize;
  out.resize(static_cast<size_t>(n));
  const char* item = static_cast<const char*>(view.buf);
  for (Py_ssize_t i = 0; i < n; ++i, item += stride) {
    T v;
    std::memcpy(&v, item, sizeof v);
    if (std::cmp_less(v, 0) || std::cmp_greater(v, std::numeric_limits<uint32_t>::max())) {
      PyErr_SetString(PyExc_OverflowError, RANGE_ERROR);
      return false;
    }
    out[static_cast<size_t>(i)] = static_cast<uint32_t>(v);
  }
  return true;
}

}  // namespace

bool to_ids_or_buffer(PyObject* obj, std::vector<uint32_t>& out) {
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || !PyObject_CheckBuffer(obj)) return to_ids(obj, out);
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) return false;
  struct Release {
    Py_buffer& view;
    ~Release() { PyBuffer_Release(&view); }
  } release{view};
  if (view.ndim != 1) {
    PyErr_Format(PyExc_TypeError, "a buffer of ids must have one dimension, not %d", view.ndim);
    return false;
  }
  const char code = native_integer_code(view.format);
  if (!code) {
    PyErr_Format(PyExc_TypeError, "a buffer of ids must hold integers, not items of format '%s'",
                 view.format ? view.format : "B");
    return false;
  }
  const bool is_signed = std::islower(static_cast<unsigned char>(code));
  switch (view.itemsize) {
    case 1: return is_signed ? read_ids<int8_t>(view, out) : read_ids<uint8_t>(view, out);
    case 2: return is_signed ? read_ids<int16_t>(view, out) : read_ids<uint16_t>(view, out);
    case 4: return is_signed ? read_ids<int32_t>(view, out) : read_ids<uint32_t>(view, out);
    case 8: return is_signed ? read_ids<int64_t>(view, out) : read_ids<uint64_t>(view, out);
    default:
      PyErr_Format(PyExc_TypeError, "a buffer of ids must hold integers of 1, 2, 4 or 8 bytes, not %zd",
                   view.itemsize);
      return false;
  }
}

bool to_id_lists(PyObject* obj, std::vector<std::vector<uint32_t>>& out) {
  return to_sequence(obj, out, to_ids);
}

bool to_u8(PyObject* obj, uint8_t& out) {
  long v = PyLong_AsLong(obj);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < 0 || v > 255) {
    PyErr_SetString(PyExc_OverflowError, RANGE_ERROR);
    return false;
  }
  out = static_cast<uint8_t>(v);
  return true;
}

bool to_size(PyObject* obj, size_t& out) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return false;
  size_t v = PyLong_AsSize_t(index.get());  // negative or too large: the interpreter's OverflowError
  if (v == static_cast<size_t>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_optional_size(PyObject* obj, std::optional<size_t>& out) {
  if (obj == Py_None) {
    out.reset();
    return true;
  }
  size_t v = 0;
  if (!to_size(obj, v)) return false;
  out = v;
  return true;
}

bool to_i64(PyObject* obj, int64_t& out) {
  long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_i64s(PyObject* obj, std::vector<int64_t>& out) { return to_sequence(obj, out, to_i64); }

bool to_bool(PyObject* obj, bool& out) {
  if (PyBool_Check(obj)) {
    out = obj == Py_True;
    return true;
  }
  // numpy's bool scalar (named numpy.bool_ before numpy 2) is no int subclass;
  // it is taken by its truth value. Plain ints are refused.
  const char* type_name = Py_TYPE(obj)->tp_name;
  if (std::strcmp(type_name, "numpy.bool") == 0 || std::strcmp(type_name, "numpy.bool_") == 0) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  set_instance_error(obj, "bool");
  return false;
}

bool to_bools(PyObject* obj, std::vector<uint8_t>& out) {
  return to_sequence(obj, out, [](PyObject* item, uint8_t& value) {
    bool b = false;
    if (!to_bool(item, b)) return false;
    value = b ? 1 : 0;
    return true;
  });
}

}  // namespace velkorin::python
