"""The Python surface under load: every method from many threads on one object
while another thread registers special tokens, fork in the middle of and after
batches, memory over 10^5 calls of each method, random buffers for
decode_array, and (run by hand, VELKORIN_HUGE_TEXTS=1) texts of 1 GB and of
more than 2 GiB.

The access rule under test: a call holds a shared borrow from the moment its
arguments start converting until it returns; set_special_tokens holds the
exclusive one, and whichever comes second fails at once with RuntimeError,
"Already borrowed" for set_special_tokens, "Already mutably borrowed" for
everything else."""

from __future__ import annotations

import array
import gc
import json
import os
import signal
import subprocess
import sys
import threading
import time
import tracemalloc

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velkorin import Tokenizer
from conftest import (
    SANITIZED,
    SHARED,
    byte_level_document,
    measures_native_memory,
    requires_shared_tokenizers,
    shared_tokenizer_paths,
)

MERGES = [
    (b"h", b"e"), (b"l", b"l"), (b"he", b"ll"), (b"hell", b"o"),
    (b" ", b"w"), (b"o", b"r"), (b" w", b"or"), (b"l", b"d"), (b" wor", b"ld"),
]
HELLO, WORLD = 259, 264
TEXT = "hello world <s>hello</s> world, hello! 12"
TEXTS = [TEXT, "", "world</s>hello", "hello " * 50, "<s>"]
IDS = [HELLO, WORLD, 32, 33, 1000, 2**32 - 1]
# Two registrations that split TEXT differently, so that a result shows
# which one it was made under.
REGISTRATIONS = [
    (["<s>", "</s>"], [300, 301], [True, False], [False, True], 0),
    (["</s>", "hello"], [302, 303], [False, False], [False, False], 2),
]
BORROWED = "Already borrowed"
MUTABLY_BORROWED = "Already mutably borrowed"


@pytest.fixture(scope="module")
def model_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("model") / "tokenizer.json"
    path.write_text(json.dumps(byte_level_document(MERGES)), encoding="utf-8")
    return str(path)


@pytest.fixture
def tok(model_path):
    return Tokenizer(model_path)


def calls_of(tok: Tokenizer, threads: int = 3) -> dict:
    """Every method of the class (and repr, len, n_vocab), each a call with
    fixed arguments. Static loaders, which touch no instance, are left out."""
    arr = np.array(IDS[:4], dtype=np.uint32)
    return {
        "encode_ordinary": lambda: tok.encode_ordinary(TEXT),
        "encode_ordinary_no_prefix": lambda: tok.encode_ordinary_no_prefix(TEXT),
        "encode_special": lambda: tok.encode_special(TEXT),
        "encode_special_batch": lambda: tok.encode_special_batch(TEXTS, num_threads=threads),
        "encode_to_bytes": lambda: tok.encode_to_bytes(TEXT),
        "_encode_ordinary_stream": lambda: tok._encode_ordinary_stream(TEXT),
        "_encode_ordinary_scan": lambda: tok._encode_ordinary_scan(TEXT),
        "count_tokens": lambda: tok.count_tokens(TEXT),
        "encode_with_offsets": lambda: tok.encode_with_offsets(TEXT),
        "encode_with_spans": lambda: tok.encode_with_spans(TEXT),
        "encode_special_with_spans": lambda: tok.encode_special_with_spans(TEXT, byte_offsets=True),
        "encode_with_spans_batch": lambda: tok.encode_with_spans_batch(TEXTS, special_tokens=True, num_threads=threads),
        "encode_ordinary_batch": lambda: tok.encode_ordinary_batch(TEXTS, num_threads=threads),
        "count_tokens_batch": lambda: tok.count_tokens_batch(TEXTS, num_threads=threads),
        "encode_batch": lambda: tok.encode_batch(TEXTS, max_length=12, num_threads=threads),
        "encode_special_padded": lambda: tok.encode_special_padded(
            TEXTS, [1], [2], max_length=12, truncation=True, num_threads=threads
        ),
        "decode_batch": lambda: tok.decode_batch([IDS, [], IDS[:2]], num_threads=threads),
        "decode": lambda: tok.decode(IDS),
        "decode_array": lambda: tok.decode_array(arr),
        "decode_stream": lambda: [step for stream in [tok.decode_stream()] for step in map(stream.step, IDS[:4])],
        "step_decode_streams": lambda: tok.step_decode_streams([tok.decode_stream(), tok.decode_stream()], IDS[:2]),
        "__reduce__": lambda: tok.__reduce__()[1],
        "repr": lambda: repr(tok),
        "len": lambda: len(tok),
        "n_vocab": lambda: tok.n_vocab,
    }


REGISTRY_DEPENDENT = {
    "encode_special", "encode_special_batch", "encode_special_padded", "encode_special_with_spans",
    "encode_with_spans_batch",
}
LOADERS = {"from_pretrained", "from_tiktoken"}


def test_the_table_has_every_method():
    """A method added to the class belongs in the table above, so that the
    tests below run it under threads, registrations and 10^5 calls."""
    methods = {m for m in dir(Tokenizer) if not m.startswith("__") or m == "__reduce__"} - LOADERS - {"set_special_tokens"}
    assert methods <= set(calls_of(None)), sorted(methods - set(calls_of(None)))


def comparable(result):
    """A result in a form that == compares: padded batches as nested lists."""
    if isinstance(result, dict):
        return {k: (v.tolist(), str(v.dtype), v.flags.writeable) for k, v in result.items()}
    return result


def register(tok: Tokenizer, k: int, contents=None) -> None:
    c, ids, lstrip, rstrip, scheme = REGISTRATIONS[k]
    tok.set_special_tokens(contents if contents is not None else c, ids, lstrip, rstrip, scheme)


def expected_results(tok: Tokenizer) -> list[dict]:
    """What every call gives under each registration, one thread at a time."""
    out = []
    for k in range(len(REGISTRATIONS)):
        register(tok, k)
        out.append({name: comparable(call()) for name, call in calls_of(tok).items()})
    assert out[0]["encode_special"] != out[1]["encode_special"]
    return out


class Blocking:
    """A sequence whose iteration waits for an event after yielding its first
    item: the call converting it holds its borrow while it waits."""

    def __init__(self, items, entered: threading.Event, release: threading.Event):
        self.items, self.entered, self.release = list(items), entered, release

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        for i, item in enumerate(self.items):
            if i == 1:
                self.entered.set()
                assert self.release.wait(60)
            yield item


def run_in_thread(fn):
    box = {}

    def target():
        try:
            box["result"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test thread
            box["error"] = e

    t = threading.Thread(target=target)
    t.start()
    return t, box


# Calls whose argument conversion can be held open by a Blocking sequence,
# each with the sequence it converts.
HOLDING_CALLS = {
    "encode_ordinary_batch": lambda tok, seq: tok.encode_ordinary_batch(seq),
    "count_tokens_batch": lambda tok, seq: tok.count_tokens_batch(seq),
    "encode_special_batch": lambda tok, seq: tok.encode_special_batch(seq),
    "encode_batch": lambda tok, seq: tok.encode_batch(seq),
    "encode_special_padded": lambda tok, seq: tok.encode_special_padded(seq, [], []),
    "decode_batch": lambda tok, seq: tok.decode_batch(seq),
    "decode": lambda tok, seq: tok.decode(seq),
}


@pytest.mark.parametrize("name", sorted(HOLDING_CALLS))
def test_registration_fails_while_any_call_holds_the_object(tok, name):
    """While a call converts its arguments (its borrow taken, the interpreter
    lock passed to other threads), set_special_tokens fails with "Already
    borrowed" and leaves the registry as it was; other readers go on."""
    register(tok, 0)
    before = tok.encode_special(TEXT)
    items = [[1, 2], [3]] if name.startswith("decode") else ["hello", "world"]
    if name == "decode":
        items = [HELLO, WORLD]
    entered, release = threading.Event(), threading.Event()
    thread, box = run_in_thread(lambda: HOLDING_CALLS[name](tok, Blocking(items, entered, release)))
    try:
        assert entered.wait(60)
        for k in (0, 1):
            with pytest.raises(RuntimeError, match=f"^{BORROWED}$"):
                register(tok, k)
        assert tok.encode_special(TEXT) == before
        assert tok.encode_ordinary_batch(["hello"] * 3, num_threads=2) == [[HELLO]] * 3
    finally:
        release.set()
        thread.join(60)
    assert "error" not in box, box
    register(tok, 1)
    assert tok.encode_special(TEXT) != before


def test_every_call_fails_while_registration_holds_the_object(tok):
    """While set_special_tokens converts its contents, every other call on the
    object fails with "Already mutably borrowed", and so does a second
    registration ("Already borrowed"); afterwards the new registry is in force."""
    expected = expected_results(tok)
    register(tok, 0)
    entered, release = threading.Event(), threading.Event()
    contents = Blocking(REGISTRATIONS[1][0], entered, release)
    thread, box = run_in_thread(lambda: register(tok, 1, contents))
    try:
        assert entered.wait(60)
        for name, call in calls_of(tok).items():
            with pytest.raises(RuntimeError, match=f"^{MUTABLY_BORROWED}$"):
                call()
        with pytest.raises(RuntimeError, match=f"^{BORROWED}$"):
            register(tok, 0)
    finally:
        release.set()
        thread.join(60)
    assert box == {"result": None}
    assert {name: comparable(call()) for name, call in calls_of(tok).items()} == expected[1]


def test_threads_call_every_method_while_another_registers(tok):
    """Eight threads call every method in turn while a ninth keeps switching
    the registry, with a contents sequence that gives up the interpreter lock
    between items. Each call returns exactly what it returns on one thread
    under the registration in force (either one, when it ran across a
    switch), or fails with "Already mutably borrowed" only while a
    registration was under way; a registration fails only with "Already
    borrowed", and leaves the registry as it was."""
    expected = expected_results(tok)
    register(tok, 0)
    # (switches started, registration in force); odd: one is under way.
    state = [(0, 0)]
    stop = threading.Event()
    outcomes = {"borrowed": 0, "registered": 0}
    failures = []

    class Yielding(list):
        def __iter__(self):
            for item in list.__iter__(self):
                time.sleep(0)  # lets the readers run while the borrow is held
                yield item

    def registrar():
        k = 0
        while not stop.is_set():
            n, in_force = state[0]
            state[0] = (n + 1, in_force)
            target = 1 - in_force
            contents = REGISTRATIONS[target][0]
            try:
                register(tok, target, Yielding(contents) if k % 4 == 0 else contents)
                in_force = target
                outcomes["registered"] += 1
            except RuntimeError as e:
                if str(e) != BORROWED:
                    failures.append(f"registration: {e!r}")
                outcomes["borrowed"] += 1
            state[0] = (n + 2, in_force)
            k += 1
            time.sleep(0.0002)  # most calls find the object free

    counts = {"ok": 0, "mutably": 0}

    def reader(seed):
        calls = list(calls_of(tok, threads=(seed % 3) + 1).items())
        for _ in range(80):
            for name, call in calls[seed % len(calls):] + calls[: seed % len(calls)]:
                n0, k0 = state[0]
                try:
                    got = comparable(call())
                except RuntimeError as e:
                    n1 = state[0][0]
                    if str(e) != MUTABLY_BORROWED or (n0 % 2 == 0 and n1 == n0):
                        failures.append(f"{name}: {e!r} with no registration under way")
                    counts["mutably"] += 1
                    continue
                n1, k1 = state[0]
                allowed = {k0, k1} if (n0 != n1 or n0 % 2) else {k0}
                if name not in REGISTRY_DEPENDENT:
                    allowed = {0}
                if all(got != expected[k][name] for k in allowed):
                    failures.append(f"{name}: {got!r} is not what registration {allowed} gives")
                counts["ok"] += 1
            time.sleep(0.001)  # now and then every reader is out, and a registration goes through

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(8)]
    reg = threading.Thread(target=registrar)
    reg.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    reg.join()
    assert not failures, failures[:10]
    assert counts["ok"] > 1000 and outcomes["registered"] > 0 and outcomes["borrowed"] > 0, (counts, outcomes)
    # Nobody holds the object now: registration goes through, and the
    # registry is what it says.
    register(tok, 1)
    assert tok.encode_special(TEXT) == expected[1]["encode_special"]


# ---- fork ----------------------------------------------------------------------------


def wait_child(pid: int, timeout: float) -> int:
    """The child's exit status; a child still running after timeout is killed
    and reported as a hang."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    raise AssertionError(f"forked child {pid} hung")


def child_checks(tok: Tokenizer, texts: list[str], expected: list[list[int]]) -> None:
    """Runs in a forked child: batches on every kind of pool, then _exit."""
    code = 0
    try:
        for n in (0, 1, 2, 3, 7):
            if tok.encode_ordinary_batch(texts, num_threads=n) != expected:
                code = 3
            if tok.decode_batch(expected, num_threads=n) != texts:
                code = 4
    except BaseException:  # noqa: BLE001 - any error is a failed child
        code = 5
    os._exit(code)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork with threads running is the point
def test_fork_during_and_after_batches(tok):
    """Fork while four threads keep batches running on the global pool and on
    pools of 2, 3 and 7 threads, twenty times, and once more after they have
    stopped: every child runs batches on every pool and gets the right ids,
    without hanging on a pool or a lock copied mid-work."""
    texts = [f"hello world {i} " * (1 + i % 40) for i in range(200)]
    expected = [tok.encode_ordinary(t) for t in texts]
    stop = threading.Event()
    wrong = []

    def batches(n):
        while not stop.is_set():
            if tok.encode_ordinary_batch(texts, num_threads=n) != expected:
                wrong.append(n)
            tok.count_tokens_batch(texts, num_threads=n)

    workers = [threading.Thread(target=batches, args=(n,)) for n in (0, 2, 3, 7)]
    for w in workers:
        w.start()
    try:
        for _ in range(20):
            time.sleep(0.005)
            pid = os.fork()
            if pid == 0:
                child_checks(tok, texts, expected)
            assert wait_child(pid, 120) == 0
    finally:
        stop.set()
        for w in workers:
            w.join()
    assert not wrong
    pid = os.fork()
    if pid == 0:
        child_checks(tok, texts, expected)
    assert wait_child(pid, 120) == 0
    # The parent's pools still work.
    assert tok.encode_ordinary_batch(texts, num_threads=3) == expected


# ---- memory over many calls ---------------------------------------------------------


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@measures_native_memory
@pytest.mark.parametrize("name", list(calls_of(None).keys()) + ["set_special_tokens"])
def test_memory_flat_over_many_calls(tok, name):
    """10^5 calls of one method: no Python object survives them (references
    to the arguments and results included), and the process grows by less
    than a few pages per thousand calls."""
    register(tok, 0)
    call = calls_of(tok)[name] if name != "set_special_tokens" else lambda: register(tok, 0)
    args = (TEXT, TEXTS, IDS)
    for _ in range(2000):
        call()
    gc.collect()
    refs = [sys.getrefcount(a) for a in args]
    rss = rss_bytes()
    tracemalloc.start()
    snapshot = tracemalloc.take_snapshot()
    for _ in range(100_000):
        call()
    gc.collect()
    grown = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(snapshot, "filename"))
    tracemalloc.stop()
    assert [sys.getrefcount(a) for a in args] == refs
    assert grown < 64 * 1024, f"Python objects grew by {grown} bytes"
    assert rss_bytes() - rss < 8 << 20, f"native memory grew by {(rss_bytes() - rss) >> 10} KiB"


# ---- random buffers for decode_array ------------------------------------------------

LITTLE = sys.byteorder == "little"
ACCEPTED_FORMATS = {"I", "@I", "=I", "=L", "<I", "<L"} if LITTLE else {"I", "@I", "=I", "=L", ">I", ">L", "!I", "!L"}
FORMATS = sorted(ACCEPTED_FORMATS | {"L", "@L", "i", "B", "b", "H", "Q", "f", "d", ">I" if LITTLE else "<I", "q", "l"})


@given(
    ids=st.lists(st.integers(0, 2**32 - 1) | st.sampled_from(IDS), max_size=40),
    fmt=st.sampled_from(FORMATS),
    offset=st.integers(0, 3),
    step=st.sampled_from([1, 1, 1, 2, -1]),
    rows=st.sampled_from([0, 1, 2]),
)
@settings(max_examples=400, deadline=None)
def test_decode_array_of_random_buffers(model_path, ids, fmt, offset, step, rows):
    """Buffers of every item format, misaligned starts, strided and reversed
    views and 2-d shapes: decoded as decode would decode their items, or
    refused with the message for the first thing wrong with them."""
    tok = Tokenizer(model_path)
    raw = bytearray(offset) + np.array(ids, dtype=np.uint32).tobytes() + bytearray(8)
    view = memoryview(raw)[offset : offset + 4 * len(ids)]
    try:
        view = view.cast("B").cast(fmt)
    except (TypeError, ValueError):
        return  # memoryview itself cannot show these bytes in that format
    if rows and view.ndim == 1 and len(view) % rows == 0 and len(view):
        view = view.cast("B").cast(fmt, (rows, len(view) // rows))
    elif step != 1:
        view = view[::step]
    expected_error = None
    if view.itemsize != 4 or fmt not in ACCEPTED_FORMATS:
        expected_error = (BufferError, "buffer contents are not compatible with")
    elif offset % 4 and view.nbytes:
        expected_error = (BufferError, "buffer contents are insufficiently aligned for")
    elif not view.c_contiguous and view.nbytes:  # an empty view is contiguous whatever its strides
        expected_error = (ValueError, "decode_array requires a C-contiguous uint32 buffer")
    if expected_error:
        with pytest.raises(expected_error[0]) as info:
            tok.decode_array(view)
        assert str(info.value).startswith(expected_error[1])
        return
    items = np.frombuffer(view.tobytes(), dtype=np.uint32).tolist()
    assert tok.decode_array(view) == tok.decode(items)


def test_decode_array_buffers_of_other_exporters(tok):
    ids = [HELLO, WORLD, 33]
    expected = tok.decode(ids)
    for buf in (array.array("I", ids), np.array(ids, dtype=np.uint32), np.array([ids], dtype=np.uint32)):
        assert tok.decode_array(buf) == expected
    big = np.arange(0, 2_000_000, dtype=np.uint32) % 300
    assert tok.decode_array(big) == tok.decode(big.tolist())
    with pytest.raises(BufferError):
        tok.decode_array(np.array(ids, dtype=np.int64))
    with pytest.raises(ValueError, match="C-contiguous"):
        tok.decode_array(np.array(ids * 2, dtype=np.uint32)[::2])
    with pytest.raises(TypeError):
        tok.decode_array(ids)


# ---- a tight address space ---------------------------------------------------------

TIGHT_CHILD = r"""
import json, resource, sys
from velkorin import Tokenizer
tok = Tokenizer(sys.argv[1])
texts = json.loads(sys.argv[2])
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
# Room for the encode itself, not for the cache's tables at their largest.
resource.setrlimit(resource.RLIMIT_AS, (size + (8 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
print(json.dumps([tok.encode_ordinary(t) for t in texts]))
"""


@requires_shared_tokenizers
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's runtime needs far more address space than it limits")
def test_a_tight_address_space_still_encodes():
    """A thread's cache of merged pieces reserves the address space of its largest tables at
    first use; where a limit on address space refuses that, the cache keeps its first size and
    every text still encodes."""
    path = SHARED / "tokenizers" / "gpt4o.json"
    # Made-up words: each is merged, and kept in the cache.
    letters = "bcdfghjklmnpqrstvwxz"
    words = ["".join(letters[(i * p) % 20] for p in (3, 7, 11, 13, 17)) + "ou" for i in range(4000)]
    texts = [" ".join(words[k:k + 400]) for k in range(0, 4000, 400)]
    done = subprocess.run([sys.executable, "-c", TIGHT_CHILD, str(path), json.dumps(texts)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    tok = Tokenizer(str(path))
    assert json.loads(done.stdout) == [tok.encode_ordinary(t) for t in texts]


# ---- huge texts (by hand) -----------------------------------------------------------

huge = pytest.mark.skipif(
    os.environ.get("VELKORIN_HUGE_TEXTS") != "1",
    reason="texts of gigabytes: run by hand with VELKORIN_HUGE_TEXTS=1 (needs some 16 GB of memory)",
)

# Each case runs in a child process of its own, which reports its time and
# peak memory: (name, model, how the text is made, its length in bytes).
HUGE_CASES = [
    ("english-1GB", "gpt4o", "corpus", 1_000_000_000),
    ("english-2.1GiB", "gpt4o", "corpus", 2**31 + 2**26),
    ("one-piece-400MB", "gpt4o", "letters", 400_000_000),  # one piece costs some 16 bytes a byte
    ("nfc-2.1GiB", "qwen3", "decomposed", 2**31 + 2**26),
    ("metaspace-1GB", "llama2", "corpus", 1_000_000_000),  # its decoder takes some 7 bytes a byte
    ("cjk-2.1GiB", "deepseek_v3", "cjk", 2**31 + 2**26),
    ("regex-400MB", "zoo/pgn", "corpus", 400_000_000),  # its split pieces: 8 bytes a byte; 0.9 ids a byte
]

HUGE_CHILD = r"""
import gc, hashlib, resource, sys, time
import numpy as np
from velkorin import Tokenizer
path, kind, size, corpus_dir = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
tok = Tokenizer(path)
if kind == "letters":
    unit = "a"
elif kind == "cjk":
    unit = open(corpus_dir + "/cjk/gb2312-utf8.txt", encoding="utf-8").read() + "\n"
elif kind == "decomposed":
    unit = "Cafe\u0301 Ame\u0301lie\u0301 \u212bngstro\u0308m n\u0303 " * 100 + "\n"
else:
    unit = open(corpus_dir + "/english/brown.txt", encoding="utf-8").read()[:1_000_000].rstrip() + "\n\n"
copies, rest = divmod(size, len(unit.encode()))
text = unit * copies + unit.encode()[:rest].decode("utf-8", "ignore")
del unit
n_bytes = len(text.encode()) if not text.isascii() else len(text)


def digest(s):
    # In slices, so that no second copy of the whole text is made.
    h = hashlib.sha256()
    for i in range(0, len(s), 1 << 26):
        h.update(s[i : i + (1 << 26)].encode())
    return h.hexdigest()


lossless = kind in ("letters", "corpus", "cjk") and "pgn" not in path
want = digest(text) if lossless else None
t0 = time.time()
n = tok.count_tokens(text)
t_count = time.time() - t0
t0 = time.time()
buf = tok.encode_to_bytes(text)
t_bytes = time.time() - t0
assert len(buf) == 4 * n, (len(buf), n)
del text
gc.collect()
ids = np.frombuffer(buf, dtype=np.uint32)
assert int(ids.max()) < tok.n_vocab
t0 = time.time()
back = tok.decode_array(ids)
t_decode = time.time() - t0
if lossless:
    assert digest(back) == want, "round trip differs"
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20
print(f"{n_bytes / 2**30:.2f} GiB, {n} ids, count {t_count:.1f}s, to_bytes {t_bytes:.1f}s, "
      f"decode {t_decode:.1f}s, peak {peak:.1f} GiB, round trip {'checked' if lossless else 'not lossless'}")
"""


@huge
@requires_shared_tokenizers
@pytest.mark.parametrize("name, model, kind, size", HUGE_CASES, ids=[c[0] for c in HUGE_CASES])
def test_huge_texts(name, model, kind, size):
    path = SHARED / "tokenizers" / f"{model}.json"
    env = dict(os.environ)
    done = subprocess.run(
        [sys.executable, "-c", HUGE_CHILD, str(path), kind, str(size), str(SHARED / "corpus")],
        capture_output=True, text=True, timeout=3600, env=env,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    print(f"\n{name}: {done.stdout.strip()}")
