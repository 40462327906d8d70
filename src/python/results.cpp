#include "python/results.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "batch/run_batch.h"
#include "unicode/utf8_chars.h"

namespace velkorin::python {

namespace {

// A list of the objects a table keeps for each item (the tuples of spans): a
// store per item. The table lines are asked for some items ahead.
template <class Item, class Table>
PyObject* list_of_kept_objects(std::span<const Item> items, Table& table) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  constexpr size_t SLOTS_AHEAD = 16;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i + SLOTS_AHEAD < items.size()) table.prefetch_slot(items[i + SLOTS_AHEAD]);
    PyObject* item = table.get(items[i]);
    if (!item) return nullptr;  // the list releases the items set so far
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace

IdInts::IdInts() : ints_(static_cast<PyLongObject*>(reserve_block(LIMIT * sizeof(PyLongObject)))) {
  for (uint32_t id = 0; id < SMALL; ++id) small_[id] = kept_forever(PyLong_FromUnsignedLong(id));
}

void IdInts::cover(uint64_t n_vocab) {
  static_assert(PyLong_SHIFT >= 20 && (uint64_t{1} << 20) >= LIMIT, "an id's int is one digit");
  const uint64_t had = n_.load(std::memory_order_relaxed), n = std::min(n_vocab, LIMIT);
  if (ints_ == nullptr || n <= had) return;
  using huge_pages_detail::whole_small_pages;
  const size_t backed = whole_small_pages(had * sizeof(PyLongObject));
  const size_t needed = whole_small_pages(n * sizeof(PyLongObject));
  if (needed > backed && !back_reserved_block(ints_, backed, needed)) return;
  for (uint64_t id = std::max<uint64_t>(had, SMALL); id < n; ++id) {
    PyLongObject* o = ints_ + id;
    kept_forever(reinterpret_cast<PyObject*>(PyObject_InitVar(reinterpret_cast<PyVarObject*>(o), &PyLong_Type, 1)));
    o->ob_digit[0] = static_cast<digit>(id);
  }
  n_.store(n, std::memory_order_release);
}

namespace {

// Stores the ints of ids into out, one by one: how many, all of them but
// when one cannot be made (the error is then set).
size_t store_ids(std::span<const uint32_t> ids, PyObject** out) {
  const IdInts& ints = IdInts::shared();
  const uint64_t covered = ints.covered();
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint32_t id = ids[i];
    if (id < covered)
      out[i] = ints.formed(id);
    else if (!(out[i] = PyLong_FromUnsignedLong(id)))
      return i;
  }
  return ids.size();
}

}  // namespace

PyObject* list_from_ids(std::span<const uint32_t> ids) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list || store_ids(ids, reinterpret_cast<PyListObject*>(list.get())->ob_item) < ids.size()) return nullptr;
  return list.release();
}

PyObject* SpanTuples::offset(size_t v) {
  if (v >= INT_LIMIT) return PyLong_FromSize_t(v);
  if (v >= ints_.size()) ints_.resize(std::min<size_t>(INT_LIMIT, std::max<size_t>(2 * ints_.size(), v + 1)), nullptr);
  PyObject*& o = ints_[v];
  if (!o && !(o = PyLong_FromSize_t(v))) return nullptr;
  return Py_NewRef(o);
}

PyObject* SpanTuples::make(TokenSpan span) {
  // A token mostly starts where the one before it ended: past the kept ints,
  // that int serves as this start, which halves what a long text's tuples
  // allocate.
  PyRef start = PyRef::steal(span.start == last_end_at_ && last_end_ ? Py_NewRef(last_end_) : offset(span.start));
  if (!start) return nullptr;
  PyRef end = PyRef::steal(offset(span.end));
  if (!end) return nullptr;
  if (span.end >= INT_LIMIT) {
    Py_XSETREF(last_end_, Py_NewRef(end.get()));
    last_end_at_ = span.end;
  }
  PyObject* pair = PyTuple_New(2);
  if (!pair) return nullptr;
  PyTuple_SET_ITEM(pair, 0, start.release());
  PyTuple_SET_ITEM(pair, 1, end.release());
  // Two ints hold no cycle: the collector need never walk it.
  PyObject_GC_UnTrack(pair);
  return pair;
}

PyObject* list_from_spans(std::span<const TokenSpan> spans) {
  return list_of_kept_objects(spans, SpanTuples::shared());
}

namespace {

// A list with room for n items and none set: size 0, and out of the
// collector's sight. Null with the error set.
PyObject* list_with_room(size_t n) {
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  PyObject_GC_UnTrack(list);
  if (n == 0) return list;
  auto* room = static_cast<PyObject**>(PyMem_Malloc(n * sizeof(PyObject*)));
  if (!room) {
    Py_DECREF(list);
    return PyErr_NoMemory();
  }
  auto* l = reinterpret_cast<PyListObject*>(list);
  l->ob_item = room;
  l->allocated = static_cast<Py_ssize_t>(n);
  return list;
}

// The list of items whose kept objects are found (null where none is made
// yet, made here): the found ones copied as they are.
template <class Item, class Table>
PyObject* list_of_found(std::span<PyObject* const> found, std::span<const Item> items, Table& table) {
  PyRef list = PyRef::steal(list_with_room(items.size()));
  if (!list) return nullptr;
  PyObject** out = reinterpret_cast<PyListObject*>(list.get())->ob_item;
  PyObject** __restrict to = out;
  PyObject* const* __restrict from = found.data();
  bool holes = false;
  for (size_t i = 0; i < items.size(); ++i) {
    to[i] = from[i];
    holes |= from[i] == nullptr;
  }
  Py_SET_SIZE(list.get(), static_cast<Py_ssize_t>(items.size()));
  PyObject_GC_Track(list.get());
  if (holes)
    for (size_t i = 0; i < items.size(); ++i)
      if (!out[i] && !(out[i] = table.get(items[i]))) return nullptr;  // the list releases the rest
  return list.release();
}

}  // namespace

PyObject* list_from_found_ids(std::span<PyObject* const> found, std::span<const uint32_t> ids) {
  return list_of_found(found, ids, IdInts::shared());
}

PyObject* list_from_found_spans(std::span<PyObject* const> found, std::span<const TokenSpan> spans) {
  return list_of_found(found, spans, SpanTuples::shared());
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

// How many slices the items of a batch of `ids` ids are stored in, on
// `threads` threads (a slice may end inside a row, and the next go on with
// it): a slice of fewer ids than some thousands costs more in handing out
// than it saves. One slice means: stored on the calling thread.
size_t slice_count(size_t ids, size_t threads) { return std::max<size_t>(1, std::min(threads, ids / 32768)); }

}  // namespace

namespace {

// Stores the items of ids into the list's room on this thread; its size is
// what was stored, so that a failure leaves it holding the items set so far.
bool fill_here(PyObject* list, std::span<const uint32_t> ids) {
  const size_t stored = store_ids(ids, reinterpret_cast<PyListObject*>(list)->ob_item);
  Py_SET_SIZE(list, static_cast<Py_ssize_t>(stored));
  return stored == ids.size();
}

// Stores the items of every row into its list's room on the pool, in
// slices of the rows' ids. An id whose int is not formed (past the ids
// covered) is left a hole, made here after.
bool fill_on_pool(std::span<PyRef> lists, std::span<const std::span<const uint32_t>> rows, size_t total,
                  size_t slices, size_t num_threads) {
  const IdInts& ints = IdInts::shared();
  const uint64_t covered = ints.covered();
  // Slice s holds ids [total * s / slices, total * (s + 1) / slices) of the
  // rows one after another, so that a long row is shared by several slices.
  std::vector<size_t> row_start(rows.size() + 1, 0);
  for (size_t i = 0; i < rows.size(); ++i) row_start[i + 1] = row_start[i] + rows[i].size();
  std::unique_ptr<std::atomic<uint8_t>[]> has_holes(new std::atomic<uint8_t>[rows.size()]);
  for (size_t i = 0; i < rows.size(); ++i) has_holes[i].store(0, std::memory_order_relaxed);
  for_each_slice(slices, num_threads, [&](size_t s) {
    const size_t lo = total * s / slices, hi = total * (s + 1) / slices;
    if (lo >= hi) return;
    // The last row starting at or before lo holds id lo (or is empty, and
    // the walk moves on).
    size_t i = static_cast<size_t>(std::upper_bound(row_start.begin(), row_start.end(), lo) - row_start.begin()) - 1;
    for (size_t at = lo; at < hi; ++i) {
      const size_t from = at - row_start[i], to = std::min(hi, row_start[i + 1]) - row_start[i];
      PyObject** out = reinterpret_cast<PyListObject*>(lists[i].get())->ob_item;
      bool holes = false;
      for (size_t j = from; j < to; ++j) {
        const uint32_t id = rows[i][j];
        PyObject* item = id < covered ? ints.formed(id) : nullptr;
        out[j] = item;
        holes |= item == nullptr;
      }
      if (holes) has_holes[i].store(1, std::memory_order_relaxed);
      at = row_start[i] + to;
    }
  });
  // Every list whole but for its holes: ids met for the first time, made
  // and kept now.
  for (size_t i = 0; i < rows.size(); ++i) Py_SET_SIZE(lists[i].get(), static_cast<Py_ssize_t>(rows[i].size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!has_holes[i].load(std::memory_order_relaxed)) continue;
    PyObject** items = reinterpret_cast<PyListObject*>(lists[i].get())->ob_item;
    for (size_t j = 0; j < rows[i].size(); ++j)
      if (!items[j] && !(items[j] = ints.get(rows[i][j]))) return false;
  }
  return true;
}

// Stores the items of every row into its list's room (see fill_on_pool),
// on the pool of num_threads when the rows hold enough ids, else here.
bool fill_lists(std::span<PyRef> lists, std::span<const std::span<const uint32_t>> rows, size_t num_threads) {
  size_t total = 0;
  for (std::span<const uint32_t> row : rows) total += row.size();
  const size_t slices = slice_count(total, batch_threads(rows.size(), num_threads, SequentialWhen::OneThread));
  if (slices > 1) return fill_on_pool(lists, rows, total, slices, num_threads);
  for (size_t i = 0; i < rows.size(); ++i)
    if (!fill_here(lists[i].get(), rows[i])) return false;
  return true;
}

}  // namespace

PyObject* list_from_ids_on_pool(std::span<const uint32_t> ids, size_t num_threads) {
  PyRef list[] = {PyRef::steal(list_with_room(ids.size()))};
  if (!list[0]) return nullptr;
  const std::span<const uint32_t> rows[] = {ids};
  if (!fill_lists(list, rows, num_threads)) return nullptr;
  PyObject_GC_Track(list[0].get());
  return list[0].release();
}

PyObject* id_list_of_row(std::span<PyObject* const> found, std::span<const uint32_t> ids, size_t num_threads) {
  constexpr size_t LONG_ROW = size_t{1} << 16;
  if (found.size() == ids.size()) return list_from_found_ids(found, ids);
  return ids.size() >= LONG_ROW ? list_from_ids_on_pool(ids, num_threads) : list_from_ids(ids);
}

PyObject* lists_from_rows(std::span<const std::span<const uint32_t>> rows, size_t num_threads,
                          RowsInFlight* flight) {
  CollectorPaused paused;
  std::vector<PyRef> lists(rows.size());
  size_t ready = 0;
  for (; ready < rows.size(); ++ready) {
    if (flight && !paused.running([&] { return flight->wait_for(ready); })) break;
    if (!(lists[ready] = PyRef::steal(list_with_room(rows[ready].size())))) return nullptr;
  }
  if (flight) paused.running([&] { return (flight->finish(), 0); });  // rethrows the encoder's failure
  if (ready < rows.size()) {
    PyErr_SetString(PyExc_SystemError, "a batch's encoding stopped before its last row");
    return nullptr;
  }
  if (!fill_lists(lists, rows, num_threads)) return nullptr;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    PyObject_GC_Track(lists[i].get());
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), lists[i].release());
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

PyObject* ShortTexts::get(std::string_view bytes) {
  if (bytes.size() > MAX_BYTES) return text_from_bytes(bytes);
  if (slots_.empty()) slots_.resize(SLOTS);
  // The bytes in three words, zero after their end, and the slot by a mix
  // of them: a short piece costs no call to hash or compare.
  uint64_t words[3] = {};
  std::memcpy(words, bytes.data(), bytes.size());
  uint64_t h = (words[0] ^ (words[1] * 0x9E3779B97F4A7C15u) ^ (words[2] * 0xC2B2AE3D27D4EB4Fu)) + bytes.size();
  h *= 0xFF51AFD7ED558CCDu;
  Slot& slot = slots_[(h >> 40) % SLOTS];
  if (slot.text && slot.size == bytes.size() && std::memcmp(slot.bytes, words, MAX_BYTES) == 0)
    return Py_NewRef(slot.text);
  PyObject* text = text_from_bytes(bytes);
  if (!text) return nullptr;
  Py_XSETREF(slot.text, Py_NewRef(text));
  slot.size = static_cast<uint8_t>(bytes.size());
  std::memcpy(slot.bytes, words, MAX_BYTES);
  return text;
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
