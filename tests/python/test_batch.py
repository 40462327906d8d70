"""Batch methods and buffer decoding: encode_ordinary_batch, count_tokens_batch,
encode_special_batch, decode_batch, encode_batch, encode_special_padded and
decode_array.

Every batch result must be what the one-text method gives for each input, in
input order, on every shared model and any thread count; the padded layouts
follow their width and truncation rules; and the worker pools behave under
many Python threads, under fork (child and grandchild, also while another
thread of the parent is inside a batch), and over many calls (no growth).
"""

from __future__ import annotations

import array
import collections
import functools
import gc
import json
import os
import random
import subprocess
import sys
import threading
import tracemalloc
import unicodedata

import numpy as np
import pytest

from velkorin import Tokenizer
from conftest import SHARED, byte_level_document, measures_native_memory, requires_shared_tokenizers, shared_tokenizer_paths

STR_REFUSAL = "a str cannot be taken as a sequence of items; pass a list or tuple of them"
RANGE = "out of range integral type conversion attempted"
INCOMPATIBLE = "buffer contents are not compatible with u32"
MISALIGNED = "buffer contents are insufficiently aligned for u32"
NOT_CONTIGUOUS = "decode_array requires a C-contiguous uint32 buffer"
CORPUS = SHARED / "corpus"

# "hello" and " world" are single tokens; everything else falls apart into byte ids.
MERGES = [
    (b"h", b"e"), (b"l", b"l"), (b"he", b"ll"), (b"hell", b"o"),
    (b" ", b"w"), (b"o", b"r"), (b" w", b"or"), (b"l", b"d"), (b" wor", b"ld"),
]
HELLO, WORLD = 259, 264


@pytest.fixture
def tok(write_tokenizer_json):
    return Tokenizer(write_tokenizer_json(byte_level_document(MERGES)))


@functools.cache
def corpus_texts() -> tuple[str, ...]:
    """Texts of very different lengths and scripts: English paragraphs, a few
    UDHR translations, code, CJK, and the empty text."""
    if not CORPUS.is_dir():
        return ()
    brown = (CORPUS / "english" / "brown.txt").read_text(encoding="utf-8")
    paragraphs = [p for p in brown.split("\n\n") if p.strip()][:400]
    udhr = [p.read_text(encoding="utf-8") for p in sorted((CORPUS / "udhr").glob("*.txt"))[::40]]
    code = [p.read_text(encoding="utf-8") for p in sorted((CORPUS / "code").iterdir())]
    cjk = [p.read_text(encoding="utf-8")[:3000] for p in sorted((CORPUS / "cjk").glob("*.txt"))[:4]]
    texts = paragraphs[:200] + udhr + code + [""] + cjk + paragraphs[200:]
    return tuple(texts)


@functools.cache
def shared_model(name: str) -> Tokenizer:
    return Tokenizer(str(SHARED / "tokenizers" / name))


SHARED_NAMES = [p.name for p in shared_tokenizer_paths()]
ZOO = SHARED / "tokenizers" / "zoo"
ZOO_NAMES = sorted(f"zoo/{p.name}" for p in ZOO.glob("*.json") if not p.name.endswith(".config.json")) if ZOO.is_dir() else []
needs_corpus = pytest.mark.skipif(not CORPUS.is_dir(), reason="../shared/corpus (the real texts) is absent")


def os_threads() -> int:
    return len(os.listdir("/proc/self/task"))


# ---- the same results as one text at a time, on real models ---------------------------


@requires_shared_tokenizers
@needs_corpus
@pytest.mark.parametrize("name", SHARED_NAMES)
def test_batches_equal_one_text_at_a_time(name):
    t = shared_model(name)
    texts = list(corpus_texts())
    want = [t.encode_ordinary(x) for x in texts]
    counts = [len(w) for w in want]
    assert t.encode_ordinary_batch(texts, 1) == want
    special = [t.encode_special(x) for x in texts]
    for threads in (0, 3):
        assert t.encode_ordinary_batch(texts, threads) == want
        assert t.count_tokens_batch(texts, num_threads=threads) == counts
        assert t.encode_special_batch(texts, threads) == special
    padded = t.encode_batch(texts, num_threads=0)
    width = max(counts)
    assert padded["input_ids"].shape == (len(texts), width)
    for row, mask, ids in zip(padded["input_ids"], padded["attention_mask"], want):
        assert row[: len(ids)].tolist() == ids and not row[len(ids):].any()
        assert mask.tolist() == [1] * len(ids) + [0] * (width - len(ids))


@requires_shared_tokenizers
@needs_corpus
@pytest.mark.parametrize("name", SHARED_NAMES)
def test_long_texts_in_a_batch_equal_one_text_at_a_time(name):
    # Texts of a MiB and more are encoded in chunks on the whole pool where
    # the model allows it: English with its line breaks, code and many
    # scripts in one text, and a long text without a line break.
    t = shared_model(name)
    brown = (CORPUS / "english" / "brown.txt").read_text(encoding="utf-8")[:1_500_000]
    mixed = "\n".join(corpus_texts()) * 2
    one_line = brown[:1_200_000].replace("\n", " ")
    short = corpus_texts()[0]
    texts = [brown, short, mixed, one_line]
    assert len(mixed.encode()) > 1 << 20
    want = [t.encode_ordinary(x) for x in texts]
    # Special tokens between long stretches, and a stretch long on its own.
    t_special = Tokenizer(str(SHARED / "tokenizers" / name))
    t_special.set_special_tokens(["<|cut|>"], [7], [False], [False], 0)
    # Many short stretches between special tokens, and one a normalizer changes.
    many = "<|cut|>".join(list(corpus_texts()) * 2)
    decomposed = unicodedata.normalize("NFD", mixed) + "<|cut|>" + short
    special = [f"{brown}<|cut|>{mixed}", f"<|cut|>{short}<|cut|>", one_line, many, decomposed]
    special_want = [t_special.encode_special(x) for x in special]
    assert special_want[0] == want[0] + [7] + want[2]
    for threads in (0, 3):
        assert t.encode_ordinary_batch(texts, threads) == want
        assert t.count_tokens_batch(texts, num_threads=threads) == [len(w) for w in want]
        assert t_special.encode_special_batch(special, threads) == special_want
    # Spans: characters and bytes, with special tokens too, as lists and flat.
    spans_want = [t.encode_with_spans(x) for x in texts]
    assert t.encode_with_spans_batch(texts) == spans_want
    assert t.encode_with_spans_batch(texts, byte_offsets=True) == [t.encode_with_spans(x, True) for x in texts]
    assert t_special.encode_with_spans_batch(special, special_tokens=True) == [
        t_special.encode_special_with_spans(x) for x in special]
    flat_ids, flat_spans, starts = t.encode_with_spans_batch(texts, flat=True)
    assert flat_ids.tolist() == [i for ids, _ in spans_want for i in ids]
    assert [tuple(s) for s in flat_spans.tolist()] == [s for _, row in spans_want for s in row]
    padded = t.encode_batch(texts, max_length=1000)
    assert [row.tolist() for row in padded["input_ids"]] == [w[:1000] + [0] * (1000 - len(w[:1000])) for w in want]


@requires_shared_tokenizers
@needs_corpus
@pytest.mark.parametrize("name", SHARED_NAMES + ZOO_NAMES)
def test_batch_and_buffer_decode_equal_decode(name):
    try:
        t = shared_model(name)
    except ValueError as refusal:
        pytest.skip(f"{name} is refused: {refusal}")
    rng = random.Random(name)
    sequences = [t.encode_ordinary(x) for x in corpus_texts()[:150]]
    # Random ids too: cut characters, added tokens, ids nothing names, and ids
    # at or past n_vocab, which are skipped.
    sequences += [[rng.randrange(t.n_vocab + 10) for _ in range(rng.randrange(40))] for _ in range(150)]
    sequences += [[], [t.n_vocab, 4294967295], [rng.randrange(t.n_vocab)]]
    want = [t.decode(s) for s in sequences]
    for threads in (0, 1, 8):
        assert t.decode_batch(sequences, threads) == want
    assert [t.decode_array(np.array(s, dtype=np.uint32)) for s in sequences] == want
    assert [t.decode_array(array.array("I", s)) for s in sequences] == want


# ---- the one-text rules on a small model -----------------------------------------------


def test_input_order_and_empty_inputs(tok):
    texts = ["hello world" * n for n in (50, 0, 1, 2000, 3, 0, 700)] + ["x"] * 3000
    want = [tok.encode_ordinary(x) for x in texts]
    for threads in (0, 1, 2, 7, 2000, 2**40):
        assert tok.encode_ordinary_batch(texts, threads) == want
        assert tok.count_tokens_batch(texts, threads) == [len(w) for w in want]
        assert tok.decode_batch(want, threads) == texts
    for method in (tok.encode_ordinary_batch, tok.count_tokens_batch, tok.encode_special_batch, tok.decode_batch):
        for threads in (0, 1, 5):
            assert method([], threads) == []
            assert method((), num_threads=threads) == []
    assert tok.decode_batch([[], [HELLO]]) == ["", "hello"]
    assert tok.encode_special_batch(["hello", "", " world"]) == [[HELLO], [], [WORLD]]


def test_argument_errors(tok):
    cases = [
        (tok.encode_ordinary_batch, ("abc",), TypeError, f"argument 'texts': {STR_REFUSAL}"),
        (tok.count_tokens_batch, (["a", 5, "b"],), TypeError, "argument 'texts': 'int' object is not an instance of 'str'"),
        (tok.encode_special_batch, (5,), TypeError, "argument 'texts': 'int' object is not an instance of 'Sequence'"),
        (tok.encode_ordinary_batch, (["a"], None), TypeError, "argument 'num_threads': "),
        (tok.encode_ordinary_batch, (["a"], -1), OverflowError, ""),
        (tok.count_tokens_batch, (["a"], 2**70), OverflowError, ""),
        (tok.decode_batch, ("abc",), TypeError, f"argument 'sequences': {STR_REFUSAL}"),
        (tok.decode_batch, ([[1, 2], [3, -1]],), OverflowError, RANGE),
        (tok.decode_batch, ([[1], "ab"],), TypeError, f"argument 'sequences': {STR_REFUSAL}"),
        (tok.encode_batch, (["a"], -1), OverflowError, ""),
        (tok.encode_batch, (["a"], None, -1), OverflowError, RANGE),
        (tok.encode_special_padded, (["a"], [1], [2**64]), OverflowError, ""),
        (tok.encode_special_padded, (["a"], [1], [2], None, 0, 1), TypeError,
         "argument 'truncation': 'int' object is not an instance of 'bool'"),
    ]
    for method, args, error, message in cases:
        with pytest.raises(error) as e:
            method(*args)
        assert str(e.value).startswith(message), (method.__name__, args, str(e.value))
    with pytest.raises(TypeError, match=r"^Tokenizer.encode_batch\(\) takes from 1 to 4 positional arguments but 5 were given$"):
        tok.encode_batch(["a"], None, 0, 0, 0)
    with pytest.raises(TypeError, match=r"missing 3 required positional arguments: 'texts', 'prefix', and 'suffix'"):
        tok.encode_special_padded()
    # Nothing of a refused call is left behind.
    assert tok.encode_ordinary_batch(["hello", " world"]) == [[HELLO], [WORLD]]


def test_docstring_signatures(tok):
    for name, line in [
        ("encode_special_batch", "encode_special_batch($self, texts, num_threads=0)"),
        ("encode_ordinary_batch", "encode_ordinary_batch($self, texts, num_threads=0)"),
        ("count_tokens_batch", "count_tokens_batch($self, texts, num_threads=0)"),
        ("encode_batch", "encode_batch($self, texts, max_length=None, pad_id=0, num_threads=0)"),
        ("encode_special_padded",
         "encode_special_padded($self, texts, prefix, suffix, max_length=None, pad_id=0, truncation=False, "
         "pad_to_max=False, pad_left=False, trunc_left=False, num_threads=0)"),
        ("decode_batch", "decode_batch($self, sequences, num_threads=0)"),
        ("decode_array", "decode_array($self, tokens)"),
    ]:
        assert getattr(Tokenizer, name).__text_signature__ == line.split(name, 1)[1]
    assert Tokenizer.encode_ordinary_batch.__doc__ is None
    assert Tokenizer.count_tokens_batch.__doc__ == "Token counts for many texts, in parallel (no Python list of ids built)."


# ---- decode_array ----------------------------------------------------------------------


def test_decode_array_buffers(tok):
    ids = [HELLO, WORLD, 33]
    text = tok.decode(ids)
    accepted = [
        np.array(ids, dtype=np.uint32),
        np.array(ids, dtype="<u4"),
        array.array("I", ids),
        memoryview(np.array(ids, dtype=np.uint32).tobytes()).cast("I"),
    ]
    for buf in accepted:
        assert tok.decode_array(buf) == text
    assert tok.decode_array(np.array([[HELLO, 33, 33], [WORLD, 33, HELLO]], dtype=np.uint32)) == tok.decode(
        [HELLO, 33, 33, WORLD, 33, HELLO])
    assert tok.decode_array(np.array([], dtype=np.uint32)) == tok.decode_array(array.array("I")) == ""
    assert tok.decode_array(np.array([tok.n_vocab, 4294967295, HELLO], dtype=np.uint32)) == "hello"

    misaligned = np.frombuffer(bytes(4 * len(ids) + 1), dtype=np.uint32, count=len(ids), offset=1)
    refused = [
        (np.array(ids, dtype=np.int64), BufferError, INCOMPATIBLE),
        (np.array(ids, dtype=np.int32), BufferError, INCOMPATIBLE),
        (np.array(ids, dtype=">u4"), BufferError, INCOMPATIBLE),
        (np.array(ids, dtype=np.float32), BufferError, INCOMPATIBLE),
        (b"abcd", BufferError, INCOMPATIBLE),
        (misaligned, BufferError, MISALIGNED),
        (np.array(ids * 2, dtype=np.uint32)[::2], ValueError, NOT_CONTIGUOUS),
        (np.array([[1, 2], [3, 4]], dtype=np.uint32).T, ValueError, NOT_CONTIGUOUS),
    ]
    for buf, error, message in refused:
        with pytest.raises(error, match=f"^{message}$"):
            tok.decode_array(buf)
    with pytest.raises(TypeError):
        tok.decode_array(ids)  # a list exports no buffer


# ---- padded batches --------------------------------------------------------------------


def test_encode_batch_layout(tok):
    texts = ["hello world hello", "hello", ""]
    rows = [tok.encode_ordinary(x) for x in texts]
    out = tok.encode_batch(texts)
    assert list(out) == ["input_ids", "attention_mask"]
    assert out["input_ids"].dtype == np.uint32 and out["attention_mask"].dtype == np.uint8
    assert out["input_ids"].tolist() == [r + [0] * (len(rows[0]) - len(r)) for r in rows]
    assert out["attention_mask"].tolist() == [[1] * len(r) + [0] * (len(rows[0]) - len(r)) for r in rows]
    assert all(a.flags.writeable and a.flags.c_contiguous and a.flags.owndata for a in out.values())

    assert tok.encode_batch(texts, max_length=2, pad_id=7)["input_ids"].tolist() == [rows[0][:2], [HELLO, 7], [7, 7]]
    assert tok.encode_batch(texts, max_length=0)["input_ids"].shape == (3, 0)
    assert tok.encode_batch([])["input_ids"].shape == (0, 0)
    assert tok.encode_batch([], max_length=8)["attention_mask"].shape == (0, 8)
    with pytest.raises(MemoryError):
        tok.encode_batch(["a", "b"], max_length=2**62)


C = list(range(100, 106))  # six content ids


@pytest.fixture
def six_ids(write_tokenizer_json):
    """A model without merges, and a text of six ids: the bytes 100..105."""
    return Tokenizer(write_tokenizer_json(byte_level_document())), "defghi"


@pytest.mark.parametrize("kwargs, row, mask", [
    (dict(max_length=5, truncation=True), [1, 100, 101, 102, 2], [1] * 5),
    (dict(max_length=5, truncation=True, trunc_left=True), [1, 103, 104, 105, 2], [1] * 5),
    (dict(max_length=5), [1, *C, 2], [1] * 8),
    (dict(max_length=5, pad_to_max=True), [1, 100, 101, 102, 2], [1] * 5),
    (dict(max_length=5, pad_to_max=True, trunc_left=True), [1, 103, 104, 105, 2], [1] * 5),
    (dict(max_length=10, pad_to_max=True, pad_id=-3), [1, *C, 2, -3, -3], [1] * 8 + [0, 0]),
    (dict(max_length=10, pad_to_max=True, pad_left=True), [0, 0, 1, *C, 2], [0, 0] + [1] * 8),
    (dict(max_length=1, truncation=True), [1, 2], [1, 1]),
])
def test_encode_special_padded_rules(six_ids, kwargs, row, mask):
    t, text = six_ids
    out = t.encode_special_padded([text], [1], [2], **kwargs)
    assert out["input_ids"].dtype == np.int64 and out["attention_mask"].dtype == np.int64
    assert out["input_ids"].tolist() == [row]
    assert out["attention_mask"].tolist() == [mask]
    assert out["input_ids"].flags.writeable


def test_encode_special_padded_rows_and_widths(six_ids):
    t, text = six_ids
    out = t.encode_special_padded([text, "de", ""], [1], [2], pad_left=True, pad_id=9)
    assert out["input_ids"].tolist() == [[1, *C, 2], [9] * 4 + [1, 100, 101, 2], [9] * 6 + [1, 2]]
    assert out["attention_mask"].tolist() == [[1] * 8, [0] * 4 + [1] * 4, [0] * 6 + [1] * 2]
    assert t.encode_special_padded(["de"], [], [], pad_to_max=True)["input_ids"].shape == (1, 0)
    assert t.encode_special_padded([], [1], [2])["input_ids"].shape == (0, 0)
    assert t.encode_special_padded([], [1], [2], max_length=4, pad_to_max=True)["input_ids"].shape == (0, 4)
    big = [2**63 - 1, -(2**63)]
    assert t.encode_special_padded(["d"], big, [])["input_ids"].tolist() == [[*big, 100]]


def test_pad_to_max_narrower_than_prefix_and_suffix_is_refused(six_ids):
    t, text = six_ids
    for max_length in (None, 0, 2):
        with pytest.raises(ValueError, match="pad_to_max needs a max_length of at least the 3 prefix and suffix ids"):
            t.encode_special_padded([text], [1, 1], [2], max_length=max_length, pad_to_max=True)
    assert t.encode_special_padded([text], [1, 1], [2], max_length=3, pad_to_max=True)["input_ids"].tolist() == [[1, 1, 2]]


def test_padded_special_rows_use_the_registry(tok):
    tok.set_special_tokens(["<s>", "</s>"], [1, 2], [True, False], [False, True], 0)
    texts = ["hello <s> world</s>  hello", "<s><s>", "", "hello"]
    rows = [tok.encode_special(x) for x in texts]
    assert tok.encode_special_batch(texts, 2) == rows
    out = tok.encode_special_padded(texts, [7], [8], num_threads=3)
    width = 2 + max(map(len, rows))
    assert out["input_ids"].tolist() == [[7, *r, 8] + [0] * (width - 2 - len(r)) for r in rows]


# ---- pools and threads -----------------------------------------------------------------


def test_thread_counts_start_pools_once(tok):
    texts = ["hello world"] * 50
    before = os_threads()
    tok.encode_ordinary_batch(texts, 1)
    tok.count_tokens_batch(["one text"], 13)  # one text: stays on the calling thread
    tok.decode_batch([[HELLO]], 13)
    assert os_threads() == before
    tok.encode_ordinary_batch(["one text"], 13)  # only num_threads 1 keeps it on the caller
    assert os_threads() == before + 13
    tok.count_tokens_batch(texts, 13)
    tok.encode_batch(texts, num_threads=13)
    assert os_threads() == before + 13


@requires_shared_tokenizers
@needs_corpus
def test_many_python_threads_share_one_object():
    t = shared_model("gpt4o.json")
    texts = list(corpus_texts()[:300])
    want = [t.encode_ordinary(x) for x in texts]
    want_decoded = [t.decode(w) for w in want]
    failures = []

    def run(k):
        try:
            for round_ in range(6):
                threads = (0, 2, 5)[(k + round_) % 3]
                assert t.encode_ordinary_batch(texts, threads) == want
                assert t.count_tokens_batch(texts, threads) == [len(w) for w in want]
                assert t.decode_batch(want, threads) == want_decoded
                assert t.encode_batch(texts[:20], max_length=16, num_threads=threads)["input_ids"].shape == (20, 16)
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    workers = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not failures


def test_registration_during_a_batch_is_refused(tok):
    registrations = {"<s>": (["<s>"], [1], [False], [False], 0), "<t>": (["<t>"], [2], [False], [False], 0)}
    tok.set_special_tokens(*registrations["<s>"])
    current, refused = "<s>", 0
    texts = ["hello world " * 2000] * 300
    for _ in range(20):  # a loaded machine may not run this thread during one batch
        done = threading.Event()
        worker = threading.Thread(target=lambda: (tok.encode_special_batch(texts, 2), done.set()))
        worker.start()
        while not done.is_set():
            other = "<t>" if current == "<s>" else "<s>"
            try:
                tok.set_special_tokens(*registrations[other])
                current = other
            except RuntimeError as e:
                assert str(e) == "Already borrowed"
                refused += 1
        worker.join()
        if refused:
            break
    assert refused > 0
    # Every refused registration left the one before it in place.
    want = {"<s>": [97, 1, 98, *tok.encode_ordinary("<t>")], "<t>": [*tok.encode_ordinary("a<s>b"), 2]}
    assert tok.encode_special("a<s>b<t>") == want[current]


# ---- fork ------------------------------------------------------------------------------


def in_child(check) -> bool:
    """Runs check() in a forked child; True when it returned True (a hang is killed after 300 s)."""
    pid = os.fork()
    if pid == 0:
        ok = False
        try:
            import signal
            signal.alarm(300)
            ok = bool(check())
        finally:
            os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) == 0


@pytest.fixture
def fork_texts(tok):
    texts = [("hello world %d " % i) * (i % 40) for i in range(4000)]
    return texts, [tok.encode_ordinary(x) for x in texts]


def test_fork_child_and_grandchild_run_parallel_batches(tok, fork_texts):
    texts, want = fork_texts
    assert tok.encode_ordinary_batch(texts, 4) == want
    assert tok.encode_ordinary_batch(texts) == want

    def full_width_batches():
        before = os_threads()
        ok = tok.encode_ordinary_batch(texts, 4) == want and tok.encode_ordinary_batch(texts) == want
        return ok and os_threads() >= before + 4  # the pools' workers run again here

    assert in_child(lambda: full_width_batches() and in_child(full_width_batches))
    assert tok.encode_ordinary_batch(texts, 4) == want


def test_fork_while_another_thread_is_inside_a_batch(tok, fork_texts):
    texts, want = fork_texts
    long_batch = ["hello world " * 3000] * 400
    inside, enough = threading.Event(), threading.Event()

    def busy():
        inside.set()
        while not enough.is_set():
            tok.count_tokens_batch(long_batch, 4)

    worker = threading.Thread(target=busy)
    worker.start()
    inside.wait()
    def child_batches_and_registers():
        # The parent's busy thread held a borrow when the child forked; the
        # child has no such thread, so the object is free to change there.
        tok.set_special_tokens(["<q>"], [5], [False], [False], 0)
        return (tok.encode_ordinary_batch(texts, 4) == want and tok.decode_batch(want, 4) == texts
                and tok.encode_special("a<q>") == [*tok.encode_ordinary("a"), 5])

    try:
        for _ in range(8):  # the busy thread keeps running batches until the children are done
            assert in_child(child_batches_and_registers)
    finally:
        enough.set()
        worker.join()


# ---- memory ----------------------------------------------------------------------------


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def int_objects(rows):
    """The distinct int objects the rows hold, and how many items hold each."""
    held = collections.Counter(o for row in rows for o in row)
    return list(held), held


@requires_shared_tokenizers
def test_kept_ints_cover_each_new_vocabulary():
    """The table of kept ints grows with each Tokenizer of a bigger vocabulary: in a fresh
    process that loads llama2 (32,000 ids) and then gpt4o, ids of gpt4o past llama2's
    vocabulary come back as the same kept objects from every call, not made afresh."""
    code = f"""
import sys
from velkorin import Tokenizer
Tokenizer({str(SHARED / "tokenizers" / "llama2.json")!r}).encode_ordinary("hello")
t = Tokenizer({str(SHARED / "tokenizers" / "gpt4o.json")!r})
text = "こんにちは世界, Grüße aus Köln"
a, b = t.encode_ordinary(text), t.encode_ordinary_batch([text, text], 1)[1]
high = [i for i, x in enumerate(a) if x >= 40000]
assert len(high) >= 3, a
assert all(a[i] is b[i] and sys.getrefcount(a[i]) > 2**59 for i in high)
"""
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


@requires_shared_tokenizers
def test_kept_ints_are_ints_like_any_other():
    """The kept ints are formed in place, not made by the interpreter: each must be the int of
    its id in every use (value, hash, type, arithmetic, bytes, pickling, json), ids below 257
    must be the interpreter's own small ints, and the vocabulary's last id must be covered."""
    code = f"""
import json, pickle, sys
from velkorin import Tokenizer
t = Tokenizer({str(SHARED / "tokenizers" / "gpt4o.json")!r})
ids = t.encode_ordinary("Grüße aus Köln, こんにちは世界 \u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35 ! ?" * 2)
t.set_special_tokens(["<|endofprompt|>"], [200018], [False], [False], 0)
ids += t.encode_special("<|endofprompt|>")
assert ids[-1] == t.n_vocab - 1 == 200018 and min(ids) < 257 < max(ids), ids
assert ids[-1] is t.encode_special("<|endofprompt|>")[0]  # kept, as every id of the vocabulary
for x in ids:
    plain = int(repr(x))
    assert type(x) is int and x == plain and hash(x) == hash(plain) and {{plain: 1}}[x] == 1
    assert x + 1 - 1 == plain and -x == -plain and x * 2 == 2 * plain and x.bit_length() == plain.bit_length()
    assert int.from_bytes(x.to_bytes(4, "little"), "little") == plain and str(x) == repr(plain)
    assert (x is plain) == (plain < 257)
assert pickle.loads(pickle.dumps(ids)) == json.loads(json.dumps(ids)) == [int(repr(x)) for x in ids]
"""
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


@requires_shared_tokenizers
@needs_corpus
def test_a_first_batch_makes_the_objects_its_workers_did_not_find():
    """In a fresh process no span tuple is made yet, so the workers of the first big batches
    find none: the calling thread makes every item, and the lists equal the one-text methods'.
    Later batches find the same kept objects, and every list the same kept ints."""
    code = f"""
from velkorin import Tokenizer
t = Tokenizer({str(SHARED / "tokenizers" / "gpt4o.json")!r})
brown = open({str(CORPUS / "english" / "brown.txt")!r}, encoding="utf-8").read()
texts = [p for p in brown.split("\\n\\n") if p.strip()][:3000]
assert sum(map(len, texts)) > 1 << 17
spans = t.encode_with_spans_batch(texts)
assert spans == [t.encode_with_spans(x) for x in texts]
ids = t.encode_ordinary_batch(texts)
again = t.encode_with_spans_batch(texts)
for (a, sa), b, (c, sc) in zip(spans, ids, again):
    assert all(x is y is z for x, y, z in zip(a, b, c))
    assert all(x is y for x, y in zip(sa, sc) if x[0] < 4096 and x[1] - x[0] < 16)
"""
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


@requires_shared_tokenizers
@needs_corpus
@pytest.mark.parametrize("method", ["encode_ordinary_batch", "encode_special_batch"])
@pytest.mark.parametrize("threads", [0, 3, 1])
@pytest.mark.parametrize("shape", ["many texts", "one long text"])
def test_result_lists_share_the_kept_ints(method, threads, shape):
    """Each item of a batch's lists is its id's int kept for the life of the process, the same
    object in every result of every Tokenizer, whether the batch made it (a first batch) or
    found it made. A kept int holds a reserve of references that the lists' items draw on
    uncounted: making a result leaves every count as it was, and freeing one lowers each by
    the items that held it. The counts are read into an array, which holds no int object.
    One long text's list is filled by several workers."""
    path = str(SHARED / "tokenizers" / "gpt4o.json")
    t = Tokenizer(path)
    texts = list(corpus_texts()) * 3 if shape == "many texts" else ["\n".join(corpus_texts()) * 2]
    batch = getattr(t, method)
    first = batch(texts, threads)
    assert first == [getattr(t, method.removesuffix("_batch"))(x) for x in texts]
    objects, held = int_objects(first)
    assert len(objects) > 1000 and min(map(int, objects)) < 256  # small ints too
    made = array.array("q", map(sys.getrefcount, objects))
    assert min(made) > 2**59
    second = getattr(Tokenizer(path), method)(texts, threads)
    assert all(a is b for x, y in zip(first, second) for a, b in zip(x, y))
    assert array.array("q", map(sys.getrefcount, objects)) == made
    del second
    assert [m - a for m, a in zip(made, array.array("q", map(sys.getrefcount, objects)))] == [held[o] for o in objects]
    del first, t
    after = array.array("q", map(sys.getrefcount, objects))
    assert [m - a for m, a in zip(made, after)] == [2 * held[o] for o in objects]


@requires_shared_tokenizers
@needs_corpus
@pytest.mark.parametrize("method", ["encode_ordinary_batch", "encode_special_batch"])
def test_other_threads_never_meet_a_half_made_list(method):
    """Threads that walk every object the collector knows, while batches run, find only
    whole lists: iterating one with an unset item would crash."""
    t = shared_model("gpt4o.json")
    texts = list(corpus_texts()) * 3
    want = getattr(t, method)(texts)
    stop = threading.Event()

    def walk_objects():
        while not stop.is_set():
            for o in gc.get_objects():
                if type(o) is list:
                    for _ in o:
                        pass

    walkers = [threading.Thread(target=walk_objects) for _ in range(2)]
    for w in walkers:
        w.start()
    try:
        for threads in (0, 4, 0, 2, 0):
            assert getattr(t, method)(texts, threads) == want
    finally:
        stop.set()
        for w in walkers:
            w.join()


@measures_native_memory
def test_memory_stays_flat_over_many_batches(tok):
    texts = [("hello world %d " % i) * (i % 50) for i in range(2000)]
    ids = tok.encode_ordinary_batch(texts)
    arrays = [np.array(r, dtype=np.uint32) for r in ids[:200]]

    def calls():
        tok.encode_ordinary_batch(texts)
        tok.count_tokens_batch(texts, 3)
        tok.encode_special_batch(texts)
        tok.decode_batch(ids)
        tok.encode_batch(texts, max_length=64)
        tok.encode_special_padded(texts, [1], [2], max_length=32, truncation=True)
        for a in arrays:
            tok.decode_array(a)
        for bad in (["a", 1], "abc"):
            with pytest.raises(TypeError):
                tok.encode_ordinary_batch(bad)

    for _ in range(5):
        calls()
    tracemalloc.start()
    snapshot = tracemalloc.take_snapshot()
    # Resident size after each window of 20 rounds. What the pool threads' caches and their
    # allocator arenas keep grows for a while in a process that has run other work (which
    # thread takes which texts changes from round to round) and then stops; a leak grows by
    # the same amount in every window: one small block kept per text and call would be 7 MB.
    rss = [rss_bytes()]
    for _ in range(3):
        for _ in range(20):
            calls()
        rss.append(rss_bytes())
    grown = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(snapshot, "filename"))
    tracemalloc.stop()
    assert grown < 200_000, f"Python objects grew by {grown} bytes"
    windows = [(b - a) >> 20 for a, b in zip(rss, rss[1:])]
    assert rss[-1] - rss[-2] < 4 << 20 and rss[-1] - rss[0] < 48 << 20, f"native memory grew (MiB a window: {windows})"


@pytest.mark.parametrize("value, workers", [("3", 3), ("1", 1), ("junk", os.cpu_count()), ("0", os.cpu_count())])
def test_global_pool_size_from_the_environment(value, workers, tmp_path):
    """VELKORIN_NUM_THREADS sizes the global pool; a value that is no positive count is ignored."""
    script = (
        "import os, sys\n"
        "from velkorin import Tokenizer\n"
        "t = Tokenizer(sys.argv[1])\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "t.count_tokens_batch(['hello world'] * 100, 0)\n"
        "print(len(os.listdir('/proc/self/task')) - before)\n"
    )
    path = tmp_path / "model.json"
    path.write_text(json.dumps(byte_level_document(MERGES)))
    env = {**os.environ, "VELKORIN_NUM_THREADS": value}
    out = subprocess.run([sys.executable, "-c", script, str(path)], env=env, capture_output=True, text=True, check=True)
    assert int(out.stdout) == workers
