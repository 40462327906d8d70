#include "python/results.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "batch/run_batch.h"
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

namespace {

// Runs f(s) for every slice s < n on the pool, each on one thread; the
// slices the pool did not get to (it failed to hand them out) then run on
// the calling thread. f must not throw.
template <class F>
void for_each_slice(size_t n, size_t num_threads, F f) {
  std::vector<uint8_t> done(n, 0);
  auto run = [&](size_t s) {
    f(s);
    done[s] = 1;
  };
  try {
    // An input of 4096 bytes per slice makes each slice a piece of its own.
    run_batch(n, n * 4096, num_threads, SequentialWhen::OneThreadOrOneItem, [&](BatchRange range) {
      for (size_t s = range.begin; s < range.end; ++s) run(s);
    });
  } catch (...) {
    for (size_t s = 0; s < n; ++s)
      if (!done[s]) run(s);
  }
}

// n counts, all 0, kept for the next batch, which finds them all 0 again;
// null when they cannot be had. Used only with the lock held.
uint32_t* reference_counts(size_t n) {
  static std::vector<uint32_t> counts;
  if (counts.size() < n) {
    try {
      counts.resize(n);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return counts.data();
}

// How many slices of rows the items of a batch of `ids` ids are stored in,
// on `threads` threads: each slice counts its references in an array of a
// count per id of the table, which takes longer to clear and to add up than
// storing some thousands of ids, so small batches take fewer slices. One
// slice means: made on the calling thread.
size_t slice_count(size_t rows, size_t ids, size_t table, size_t threads) {
  if (ids > UINT32_MAX) return 1;  // the counts are 32-bit
  const size_t ids_per_slice = std::max<size_t>(table / 8, 4096);
  return std::min({threads, rows, ids / ids_per_slice});
}

}  // namespace

PyObject* lists_from_rows(std::span<const std::span<const uint32_t>> rows, IdInts& ints, size_t num_threads) {
  CollectorPaused paused;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return nullptr;
  size_t total = 0;
  for (std::span<const uint32_t> row : rows) total += row.size();
  const std::span<PyObject* const> made = ints.made();
  const size_t n_ids = made.size();
  const size_t slices =
      slice_count(rows.size(), total, n_ids, batch_threads(rows.size(), num_threads, SequentialWhen::OneThread));
  if (slices <= 1) {
    for (size_t i = 0; i < rows.size(); ++i) {
      PyObject* row = list_from_ids(rows[i], ints);
      if (!row) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row);
    }
    return list.release();
  }

  // Every list made with room for its items, not yet set: until they are,
  // its size stays 0 (a failure here then releases only the lists).
  std::vector<PyObject**> items(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    PyObject* row = PyList_New(0);
    if (!row) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row);
    if (rows[i].empty()) continue;
    auto* room = static_cast<PyObject**>(PyMem_Malloc(rows[i].size() * sizeof(PyObject*)));
    if (!room) return PyErr_NoMemory();
    auto* l = reinterpret_cast<PyListObject*>(row);
    l->ob_item = items[i] = room;
    l->allocated = static_cast<Py_ssize_t>(rows[i].size());
  }
  // Slice s holds rows [first[s], first[s + 1]), about total / slices ids.
  std::vector<size_t> first(slices + 1, rows.size());
  first[0] = 0;
  for (size_t i = 0, seen = 0, s = 1; i < rows.size() && s < slices; ++i) {
    seen += rows[i].size();
    while (s < slices && seen >= total * s / slices) first[s++] = i + 1;
  }
  std::vector<uint8_t> has_holes(rows.size(), 0);
  uint32_t* counts = reference_counts(slices * n_ids);
  if (!counts) return PyErr_NoMemory();

  // The items of each slice's rows, and the references they hold by id. An
  // id without an object yet is left a hole. Plain stores and counts: no
  // other thread runs Python code meanwhile, and no lock-holder sees these
  // lists before they are whole.
  for_each_slice(slices, num_threads, [&](size_t s) {
    uint32_t* count = counts + s * n_ids;
    for (size_t i = first[s]; i < first[s + 1]; ++i) {
      PyObject** out = items[i];
      bool holes = false;
      for (uint32_t id : rows[i]) {
        PyObject* item = id < n_ids ? made[id] : nullptr;
        *out++ = item;
        if (item) ++count[id];
        else
          holes = true;
      }
      has_holes[i] = holes;
    }
  });
  // The references added to the objects, each id's counts summed over the
  // slices (and cleared for the next batch), a range of ids per slice.
  // Reference counts are the lock holder's to change, and the calling
  // thread holds the lock throughout.
  for_each_slice(slices, num_threads, [&](size_t s) {
    for (size_t id = n_ids * s / slices, end = n_ids * (s + 1) / slices; id < end; ++id) {
      size_t n = 0;
      for (size_t k = 0; k < slices; ++k) n += std::exchange(counts[k * n_ids + id], 0u);
      if (n) Py_SET_REFCNT(made[id], Py_REFCNT(made[id]) + static_cast<Py_ssize_t>(n));
    }
  });
  // Every list whole but for its holes: ids met for the first time, made and
  // kept now.
  for (size_t i = 0; i < rows.size(); ++i) {
    Py_SET_SIZE(PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(i)), static_cast<Py_ssize_t>(rows[i].size()));
    if (!has_holes[i]) continue;
    for (size_t j = 0; j < rows[i].size(); ++j)
      if (!items[i][j] && !(items[i][j] = ints.get(rows[i][j]))) return nullptr;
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
