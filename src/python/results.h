// Python results built from native arrays with the lock held: from finished
// ones, and from the rows of a batch as they are encoded.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "batch/run_batch.h"
#include "bpe/huge_pages.h"
#include "pretok/pieces.h"
#include "python/py_object.h"

namespace velkorin::python {

// Objects kept for the life of the process and shared by every Tokenizer,
// since they do not depend on the model: the ints of ids and the tuples of
// short spans. Each is made immortal as it is made: its count is raised by
// KEPT_RESERVE, and a result that stores it takes its reference out of that
// reserve, uncounted. Storing a kept object is then a plain store (the
// workers of a batch find a row's objects, and its list is a copy of them),
// and freeing a result gives back references that were never counted. A
// count could reach zero only after 2^60 such items were freed.
inline constexpr Py_ssize_t KEPT_RESERVE = Py_ssize_t{1} << 60;

// o, made immortal; null stays null.
inline PyObject* kept_forever(PyObject* o) {
  if (o) Py_SET_REFCNT(o, Py_REFCNT(o) + KEPT_RESERVE);
  return o;
}

// The object a table keeps in slot, made by make() and kept on first use;
// null with the error set. Slots are read and written whole, atomically, as
// the workers of a batch find() in them meanwhile.
template <class Make>
PyObject* kept_in(PyObject*& slot, Make make) {
  std::atomic_ref<PyObject*> kept(slot);
  PyObject* o = kept.load(std::memory_order_relaxed);
  if (!o) {
    if (!(o = kept_forever(make()))) return nullptr;
    kept.store(o, std::memory_order_relaxed);
  }
  return o;
}

// What slot keeps, or null: for a worker, which reads no object itself (the
// lock holder does, once the worker's row is handed over).
inline PyObject* found_in(PyObject*& slot) {
  return std::atomic_ref<PyObject*>(slot).load(std::memory_order_relaxed);
}

// The int objects of ids, all made at once for the ids of a vocabulary and
// kept (see KEPT_RESERVE): a list of ids then costs a store per item, and
// the item is found from the id alone. The ints lie in one block, id by id,
// each formed in place as the int the interpreter would make (with its type
// and its one digit), so an id's object is at a fixed place and no table of
// them is read; a pass over new text would otherwise wait on that table's
// lines and make an int at each new id. The ids below SMALL are the
// interpreter's own small ints, as everywhere else. Ids from LIMIT on (only
// huge added-token ids) and past the ids covered so far are made afresh
// each time. The block's address space is reserved once; each new Tokenizer
// has the part its vocabulary needs backed and formed at once (cover()).
// Used only with the interpreter lock held, except find(), which the
// workers of a batch call.
class IdInts {
 public:
  static constexpr uint64_t LIMIT = uint64_t{1} << 20;
  static constexpr uint32_t SMALL = 257;  // the interpreter keeps 0 .. 256

  // The process's ints.
  static IdInts& shared() {
    static IdInts* ints = new IdInts();  // never freed: its ints live on in results
    return *ints;
  }

  // Forms the ints of the ids below n_vocab (at most LIMIT) not formed yet,
  // when their pages can be had.
  void cover(uint64_t n_vocab);

  // The ids whose ints are formed: those below. For workers too, while a
  // new Tokenizer may cover more.
  uint64_t covered() const { return n_.load(std::memory_order_acquire); }

  // The int of an id below covered(), stored as it is (see KEPT_RESERVE).
  PyObject* formed(uint32_t id) const {
    return id < SMALL ? small_[id] : reinterpret_cast<PyObject*>(ints_ + id);
  }

  // A reference for the caller to own, or null with the error set.
  PyObject* get(uint32_t id) const { return id < covered() ? formed(id) : PyLong_FromUnsignedLong(id); }

  // The object of id if formed, else null.
  PyObject* find(uint32_t id) const { return id < covered() ? formed(id) : nullptr; }

 private:
  IdInts();

  std::atomic<uint64_t> n_{0};  // the ids whose ints are formed
  PyLongObject* ints_;          // by id; those below SMALL unused
  PyObject* small_[SMALL] = {};
};

// The str of each token's own text, made on first use and kept, for decode
// streams: most of their steps give out just that text. Ids from LIMIT on
// are made afresh each time. Used and released only with the lock held.
class TokenTexts {
 public:
  static constexpr uint64_t LIMIT = IdInts::LIMIT;
  explicit TokenTexts(uint64_t n_vocab) : n_(n_vocab < LIMIT ? n_vocab : LIMIT) {}
  ~TokenTexts() {
    for (PyObject* o : objects_) Py_XDECREF(o);
  }
  TokenTexts(const TokenTexts&) = delete;
  TokenTexts& operator=(const TokenTexts&) = delete;

  // A new reference to the str of text, which is token id's own; null with
  // the error set.
  PyObject* get(uint32_t id, std::string_view text);
  // The str of token id's own text if made already (borrowed), else null.
  PyObject* find(uint32_t id) const { return id < objects_.size() ? objects_[id] : nullptr; }

 private:
  uint64_t n_;
  std::vector<PyObject*> objects_;
};

// The strs of short pieces that decode streams give out over and over
// besides tokens' own texts (a character whose bytes two tokens share), by
// their bytes, in a table of fixed size where a new piece takes the slot of
// the one it collides with. Used and released only with the lock held.
class ShortTexts {
 public:
  static constexpr size_t MAX_BYTES = 22;
  ShortTexts() = default;
  ~ShortTexts() {
    for (const Slot& slot : slots_) Py_XDECREF(slot.text);
  }
  ShortTexts(const ShortTexts&) = delete;
  ShortTexts& operator=(const ShortTexts&) = delete;

  // A new reference to the str of bytes, as text_from_bytes makes it; null
  // with the error set.
  PyObject* get(std::string_view bytes);

 private:
  static constexpr size_t SLOTS = 4096;
  struct Slot {
    PyObject* text = nullptr;
    uint8_t size = 0;
    char bytes[MAX_BYTES] = {};
  };
  std::vector<Slot> slots_;  // made on first use
};

// The (start, end) tuples of spans, each pair made once and kept (see
// KEPT_RESERVE): every token of every call that has the pair shares its
// tuple. The pairs of texts of up to some thousand characters recur from
// text to text (a pair is a start and a short length), so after the first
// texts almost no tuple is made or freed per token. The table holds pairs
// that start below MAX_START and are shorter than MAX_LENGTH, by start then
// length (a text's spans, in order, look up neighbouring slots), made on
// first use; other pairs get tuples of their own. The int objects of offsets
// below INT_LIMIT are kept too. At most 64Ki tuples (under 4 MB). Used only
// with the lock held, except find().
class SpanTuples {
 public:
  static constexpr size_t MAX_START = 4096, MAX_LENGTH = 16, INT_LIMIT = 1 << 14;

  // The process's table.
  static SpanTuples& shared() {
    static SpanTuples* table = new SpanTuples();  // never freed: its tuples live on in results
    return *table;
  }

  // A reference for the caller to own, or null with the error set.
  PyObject* get(TokenSpan span) {
    const size_t k = key(span);
    if (k == NO_SLOT) return make(span);
    prepare();
    return kept_in(slots_[k], [&] { return make(span); });
  }

  // The table made, before workers find() in it.
  void prepare() {
    if (slots_.empty()) slots_.assign(NO_SLOT, nullptr);
  }

  // The tuple of span if made already, stored as it is (see get), else null;
  // as IdInts::find, for workers, once the table is prepared.
  PyObject* find(TokenSpan span) {
    const size_t k = key(span);
    return k < slots_.size() ? found_in(slots_[k]) : nullptr;
  }

  // Asks for the slot's line of the table.
  void prefetch_slot(TokenSpan span) const {
    if (const size_t k = key(span); k < slots_.size()) __builtin_prefetch(&slots_[k]);
  }

  // The slot of span, or NO_SLOT when the table keeps none for it.
  static constexpr size_t NO_SLOT = MAX_START * MAX_LENGTH;
  static size_t key(TokenSpan span) {
    const size_t length = span.end - span.start;
    return span.start < MAX_START && length < MAX_LENGTH ? span.start * MAX_LENGTH + length : NO_SLOT;
  }

 private:
  SpanTuples() = default;
  PyObject* offset(size_t v);
  PyObject* make(TokenSpan span);

  std::vector<PyObject*> slots_;
  std::vector<PyObject*> ints_;
  PyObject* last_end_ = nullptr;  // the int of the last end made past INT_LIMIT
  size_t last_end_at_ = 0;
};

// [(start, end), ...] of spans, or null with the error set.
PyObject* list_from_spans(std::span<const TokenSpan> spans);

// The list of ids (of spans) whose kept objects a worker found already:
// found[i] is IdInts::find(ids[i]) (SpanTuples::find(spans[i])). The found
// ones are copied in one block, the others (null) made here. Null with the
// error set.
PyObject* list_from_found_ids(std::span<PyObject* const> found, std::span<const uint32_t> ids);
PyObject* list_from_found_spans(std::span<PyObject* const> found, std::span<const TokenSpan> spans);

// The list of a long row of ids, its items found by the pool of num_threads
// (as run_batch picks it) in slices while the calling thread holds the lock;
// ids whose int is not made yet are made here after. Null with the error set.
PyObject* list_from_ids_on_pool(std::span<const uint32_t> ids, size_t num_threads);

// A row's list of ids: a copy of the kept ints its worker found when found
// holds one for each id, else made here (on the pool when the row is long).
PyObject* id_list_of_row(std::span<PyObject* const> found, std::span<const uint32_t> ids, size_t num_threads);

// A list of int, preallocated and filled by index, or null with the error set.
PyObject* list_from_ids(std::span<const uint32_t> ids);

// Rows encoded on the pool, driven from a thread of its own and handed over
// a range at a time as the workers finish them: the caller, holding the
// lock, makes a done row's Python objects while the later rows are still
// being encoded, so the two add up to little more than the longer of them.
// The workers meet on one counter once per range, not once per row: rows
// of a few ids each would otherwise spend their time passing its line
// between them.
class RowsInFlight {
 public:
  explicit RowsInFlight(size_t n) : ready_(n) {}
  ~RowsInFlight() {
    if (thread_.joinable()) thread_.join();  // the encoding takes no lock
  }
  RowsInFlight(const RowsInFlight&) = delete;
  RowsInFlight& operator=(const RowsInFlight&) = delete;

  // Runs encode_all(), which calls done(i) as each row is finished; on this
  // thread when no other can be started.
  template <class F>
  void start(F encode_all) {
    auto body = [this, encode_all] {
      try {
        encode_all();
      } catch (...) {
        failure_ = std::current_exception();
      }
      finished_.store(true, std::memory_order_release);
      progress_.fetch_add(1, std::memory_order_release);
      progress_.notify_all();
    };
    try {
      thread_ = std::thread(body);
    } catch (const std::system_error&) {
      GilRelease unlocked;
      body();
    }
  }

  void done(BatchRange rows) {
    for (size_t i = rows.begin; i < rows.end; ++i) ready_[i].store(true, std::memory_order_release);
    progress_.fetch_add(1, std::memory_order_release);
    progress_.notify_all();
  }

  // Whether row i is done, waiting for it with the lock released; false when
  // the encoding stopped before it (finish() then rethrows why).
  bool wait_for(size_t i) {
    if (ready_[i].load(std::memory_order_acquire)) return true;
    GilRelease unlocked;
    for (;;) {
      const uint32_t seen = progress_.load(std::memory_order_acquire);
      if (ready_[i].load(std::memory_order_acquire)) return true;
      if (finished_.load(std::memory_order_acquire)) return ready_[i].load(std::memory_order_acquire);
      progress_.wait(seen, std::memory_order_acquire);
    }
  }

  // Waits for the encoding to end; rethrows its failure.
  void finish() {
    if (thread_.joinable()) {
      GilRelease unlocked;
      thread_.join();
    }
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::vector<std::atomic<bool>> ready_;
  std::atomic<uint32_t> progress_{0};
  std::atomic<bool> finished_{false};
  std::exception_ptr failure_;
  std::thread thread_;
};

// Batches from this many bytes on make their lists while they encode; below,
// starting a thread costs more than the overlap saves.
constexpr size_t OVERLAP_FROM_BYTES = size_t{1} << 16;

// The collector paused while a batch's results are made: each new list
// would count towards a collection that then walks every list made so far.
// Nothing made under it may form a cycle, and no Python code may run while
// it is paused.
class CollectorPaused {
 public:
  CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPaused() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPaused(const CollectorPaused&) = delete;
  CollectorPaused& operator=(const CollectorPaused&) = delete;

  // f(), with the collector running as usual: for waits with the lock
  // released, when other threads run. Paused again after, unless another
  // thread turned it off meanwhile.
  template <class F>
  auto running(F f) {
    if (was_enabled_) PyGC_Enable();
    auto result = f();
    if (was_enabled_) was_enabled_ = PyGC_Disable() != 0;
    return result;
  }

 private:
  bool was_enabled_;
};

// A batch's results: the list of make_row(i) of every row i, each made as
// soon as flight.wait_for(i) says the row is done (flight's encoder sets a
// row before it marks it done), while later rows are still encoding.
// make_row returns a new reference, whole, or null with the error set. No
// other thread meets the list before it is whole; a failure of the flight's
// encoder is rethrown.
template <class MakeRow>
PyObject* list_of_rows(size_t n, RowsInFlight& flight, MakeRow make_row) {
  CollectorPaused paused;  // the rows hold no cycles
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  PyObject_GC_UnTrack(list.get());
  for (size_t i = 0; i < n; ++i) {
    if (!paused.running([&] { return flight.wait_for(i); })) {
      paused.running([&] { return (flight.finish(), 0); });  // rethrows the encoder's failure
      PyErr_SetString(PyExc_SystemError, "a batch's encoding stopped before its last row");
      return nullptr;
    }
    PyObject* row = make_row(i);
    if (!row) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row);
  }
  paused.running([&] { return (flight.finish(), 0); });
  PyObject_GC_Track(list.get());
  return list.release();
}

// A list of one list of int per row: a batch's results. Each row's list is
// made, with room for its items, once the row is there: row i once
// flight->wait_for(i) says it is done (when a flight is given, whose
// encoder sets rows[i] before it marks the row done), every row at once
// otherwise. Then the pool of num_threads (as run_batch picks it) stores
// the items, kept ints, while the calling thread keeps the lock; no other
// thread meets a list before it is whole. A failure of the flight's encoder
// is rethrown.
PyObject* lists_from_rows(std::span<const std::span<const uint32_t>> rows, size_t num_threads,
                          RowsInFlight* flight = nullptr);

// The ids as native-endian uint32, copied into a bytes object in one block.
PyObject* bytes_from_ids(std::span<const uint32_t> ids);

// A str from decoded bytes; every maximal ill-formed subsequence becomes
// U+FFFD, exactly as bytes.decode("utf-8", "replace") does.
PyObject* text_from_bytes(std::string_view bytes);

}  // namespace velkorin::python
