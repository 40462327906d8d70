#include "python/results.h"

#include <algorithm>

#include "unicode/utf8_chars.h"

namespace velkorin::python {

PyObject* list_from_ids(std::span<const uint32_t> ids, IdInts& ints) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  // The int objects of a big vocabulary are spread over megabytes: their
  // lines are asked for some ids ahead, the table's lines further ahead.
  constexpr size_t OBJECTS_AHEAD = 8, SLOTS_AHEAD = 16;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + SLOTS_AHEAD < ids.size()) ints.prefetch_slot(ids[i + SLOTS_AHEAD]);
    if (i + OBJECTS_AHEAD < ids.size()) ints.prefetch(ids[i + OBJECTS_AHEAD]);
    PyObject* item = ints.get(ids[i]);
    if (!item) return nullptr;  // the list releases the items set so far
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* bytes_from_ids(std::span<const uint32_t> ids) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(ids.data()),
                                   static_cast<Py_ssize_t>(ids.size_bytes()));
}

PyObject* TokenTexts::get(uint32_t id, std::string_view text) {
  if (id >= n_) return text_from_bytes(text);
  if (objects_.empty()) objects_.assign(n_, nullptr);
  PyObject*& o = objects_[id];
  if (!o && !(o = text_from_bytes(text))) return nullptr;
  return Py_NewRef(o);
}

namespace {

// The str of valid UTF-8 made directly in the str's own width (the
// interpreter's decoder makes a non-ASCII str by growing a writer) into out:
// null with the error set when making it fails. False when bytes are not
// valid UTF-8.
bool text_from_valid_utf8(std::string_view bytes, PyObject*& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  // Pass 1: the characters, checked, and the widest; each lead byte says
  // how wide its character is.
  Py_ssize_t length = 0;
  Py_UCS4 widest = 0x7F;
  for (size_t i = 0; i < n; ++length) {
    const unsigned b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(b));
    if (!lead.valid || i + lead.continuation >= n) return false;  // invalid, or cut short
    for (size_t k = 1; k <= lead.continuation; ++k)
      if (!lead.admits(k, s[i + k])) return false;
    constexpr Py_UCS4 WIDEST_AFTER[] = {0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
    widest = std::max(widest, lead.continuation == 1 && b <= 0xC3 ? Py_UCS4{0xFF} : WIDEST_AFTER[lead.continuation]);
    i += lead.continuation + 1u;
  }
  out = PyUnicode_New(length, widest);
  if (!out) return true;
  const int kind = PyUnicode_KIND(out);
  void* data = PyUnicode_DATA(out);
  Py_ssize_t k = 0;
  for (size_t i = 0; i < n; ++k) {
    const unsigned b = s[i];
    Py_UCS4 c;
    if (b < 0x80) {
      c = b;
      i += 1;
    } else if (b < 0xE0) {
      c = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      i += 2;
    } else if (b < 0xF0) {
      c = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      i += 3;
    } else {
      c = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      i += 4;
    }
    PyUnicode_WRITE(kind, data, k, c);
  }
  return true;
}

}  // namespace

PyObject* text_from_bytes(std::string_view bytes) {
  // Short texts (the pieces of decode streams, most of all) are made
  // directly; a longer one, or one not valid UTF-8, by the interpreter.
  constexpr size_t SHORT = 64;
  PyObject* text = nullptr;
  if (bytes.size() <= SHORT && text_from_valid_utf8(bytes, text)) return text;
  return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
}

}  // namespace velkorin::python
