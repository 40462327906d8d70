"""The Python surface of velkorin._core: argument binding and conversion with
their exact messages, the module and class attributes, repr, len and n_vocab,
what every method returns at the edges, reference counts over many calls, and
the interpreter lock being released while the model works."""

from __future__ import annotations

import array
import inspect
import operator
import os
import sys
import threading
import tracemalloc
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import velkorin
from velkorin import Tokenizer, _core
from conftest import byte_level_document, requires_shared_tokenizers, shared_tokenizer_paths

# "hello" and " world" are single tokens; everything else falls apart into
# bytes, whose ids are the byte values.
MERGES = [
    (b"h", b"e"), (b"l", b"l"), (b"he", b"ll"), (b"hell", b"o"),
    (b" ", b"w"), (b"o", b"r"), (b" w", b"or"), (b"l", b"d"), (b" wor", b"ld"),
]
HELLO, WORLD = 259, 264
N_VOCAB = 256 + len(MERGES)

TEXT_METHODS = [
    "encode_ordinary", "encode_ordinary_no_prefix", "_encode_ordinary_scan",
    "_encode_ordinary_stream", "count_tokens", "encode_to_bytes",
]
LIST_METHODS = ["encode_ordinary", "encode_ordinary_no_prefix", "_encode_ordinary_scan", "_encode_ordinary_stream"]

STR_REFUSAL = "a str cannot be taken as a sequence of items; pass a list or tuple of them"
RANGE = "out of range integral type conversion attempted"


@pytest.fixture(scope="module")
def model_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("model") / "tokenizer.json"
    import json

    path.write_text(json.dumps(byte_level_document(MERGES)), encoding="utf-8")
    return str(path)


@pytest.fixture(scope="module")
def tok(model_path):
    return Tokenizer(model_path)


def interpreter_message(fn, *args) -> str:
    try:
        fn(*args)
    except Exception as e:  # noqa: BLE001 - we want whatever the interpreter says
        return str(e)
    raise AssertionError("expected an error")


class Outer:
    class Inner:
        pass


class BrokenAt2:
    """A sequence whose third item cannot be fetched."""

    def __len__(self):
        return 5

    def __getitem__(self, i):
        if i == 2:
            raise LookupError("item 2 is unavailable")
        return i


def _binding_cases():
    """Binding failures of every method in the table, and of the constructor."""
    cases = []
    for name in TEXT_METHODS + ["decode"]:
        param = "tokens" if name == "decode" else "text"
        arg = [1] if name == "decode" else "ab"
        call = f"Tokenizer.{name}()"

        def method(tok, name=name):
            return getattr(tok, name)

        cases += [
            (f"{name}-missing", lambda t, p, m=method: m(t)(), TypeError,
             f"{call} missing 1 required positional argument: '{param}'"),
            (f"{name}-two-positional", lambda t, p, m=method, a=arg: m(t)(a, a), TypeError,
             f"{call} takes 1 positional arguments but 2 were given"),
            (f"{name}-three-positional", lambda t, p, m=method, a=arg: m(t)(a, a, a), TypeError,
             f"{call} takes 1 positional arguments but 3 were given"),
            (f"{name}-unexpected-keyword", lambda t, p, m=method, a=arg, k=param: m(t)(**{k: a, "txt": a}), TypeError,
             f"{call} got an unexpected keyword argument 'txt'"),
            (f"{name}-keyword-only-unexpected", lambda t, p, m=method, a=arg: m(t)(txt=a), TypeError,
             f"{call} got an unexpected keyword argument 'txt'"),
            (f"{name}-multiple-values", lambda t, p, m=method, a=arg, k=param: m(t)(a, **{k: a}), TypeError,
             f"{call} got multiple values for argument '{param}'"),
        ]
    new = "Tokenizer.__new__()"
    cases += [
        ("new-missing", lambda t, p: Tokenizer(), TypeError, f"{new} missing 1 required positional argument: 'path'"),
        ("new-two-positional", lambda t, p: Tokenizer(p, p), TypeError,
         f"{new} takes 1 positional arguments but 2 were given"),
        ("new-unexpected-keyword", lambda t, p: Tokenizer(path=p, model="x"), TypeError,
         f"{new} got an unexpected keyword argument 'model'"),
        ("new-multiple-values", lambda t, p: Tokenizer(p, path=p), TypeError,
         f"{new} got multiple values for argument 'path'"),
    ]
    return cases


def _conversion_cases():
    surrogate = "a\ud800b"
    surrogate_msg = interpreter_message(surrogate.encode, "utf-8")
    cases = []
    for name in TEXT_METHODS:
        def m(tok, name=name):
            return getattr(tok, name)

        cases += [
            (f"{name}-int", lambda t, p, m=m: m(t)(5), TypeError, "argument 'text': 'int' object is not an instance of 'str'"),
            (f"{name}-None", lambda t, p, m=m: m(t)(None), TypeError, "argument 'text': 'None' is not an instance of 'str'"),
            (f"{name}-bytes", lambda t, p, m=m: m(t)(text=b"ab"), TypeError,
             "argument 'text': 'bytes' object is not an instance of 'str'"),
            (f"{name}-qualname", lambda t, p, m=m: m(t)(Outer.Inner()), TypeError,
             "argument 'text': 'Outer.Inner' object is not an instance of 'str'"),
            (f"{name}-surrogate", lambda t, p, m=m: m(t)(surrogate), UnicodeEncodeError, surrogate_msg),
        ]
    not_an_int = interpreter_message(operator.index, "a")
    float_msg = interpreter_message(operator.index, 1.5)
    cases += [
        ("new-int", lambda t, p: Tokenizer(5), TypeError, "argument 'path': 'int' object is not an instance of 'str'"),
        ("new-None", lambda t, p: Tokenizer(path=None), TypeError, "argument 'path': 'None' is not an instance of 'str'"),
        ("new-pathlib", lambda t, p: Tokenizer(Path(p)), TypeError,
         "argument 'path': 'PosixPath' object is not an instance of 'str'"),
        ("new-surrogate", lambda t, p: Tokenizer(surrogate), UnicodeEncodeError, surrogate_msg),
        ("new-missing-file", lambda t, p: Tokenizer(p + ".missing"), ValueError,
         f"cannot read {{p}}.missing: {os.strerror(2)} (os error 2)"),
        # decode converts its argument itself: no "argument 'tokens': " prefix.
        ("decode-str", lambda t, p: t.decode("abc"), TypeError, STR_REFUSAL),
        ("decode-str-subclass", lambda t, p: t.decode(type("S", (str,), {})("abc")), TypeError, STR_REFUSAL),
        ("decode-int", lambda t, p: t.decode(5), TypeError, "'int' object is not an instance of 'Sequence'"),
        ("decode-None", lambda t, p: t.decode(None), TypeError, "'None' is not an instance of 'Sequence'"),
        ("decode-set", lambda t, p: t.decode({1, 2}), TypeError, "'set' object is not an instance of 'Sequence'"),
        ("decode-generator", lambda t, p: t.decode(i for i in [1]), TypeError,
         "'generator' object is not an instance of 'Sequence'"),
        ("decode-10**12", lambda t, p: t.decode([5, 10**12]), OverflowError, RANGE),
        ("decode-2**32", lambda t, p: t.decode([2**32]), OverflowError, RANGE),
        ("decode-minus-1", lambda t, p: t.decode([5, -1]), OverflowError, RANGE),
        ("decode-huge", lambda t, p: t.decode([5, 10**30]), OverflowError, None),
        ("decode-tuple-minus-1", lambda t, p: t.decode((5, -1)), OverflowError, RANGE),
        ("decode-numpy-minus-1", lambda t, p: t.decode(np.array([5, -1])), OverflowError, RANGE),
        ("decode-numpy-2**32", lambda t, p: t.decode(np.array([5, 2**32], dtype=np.int64)), OverflowError, RANGE),
        ("decode-str-item", lambda t, p: t.decode([1, "a"]), TypeError, not_an_int),
        ("decode-float-item", lambda t, p: t.decode((1, 1.5)), TypeError, float_msg),
        ("decode-iteration-error", lambda t, p: t.decode(BrokenAt2()), LookupError, "item 2 is unavailable"),
    ]
    return cases


ERROR_CASES = _binding_cases() + _conversion_cases()


@pytest.mark.parametrize(("call", "exc", "message"), [c[1:] for c in ERROR_CASES], ids=[c[0] for c in ERROR_CASES])
def test_errors(tok, model_path, call, exc, message):
    with pytest.raises(BaseException) as info:
        call(tok, model_path)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message.replace("{p}", model_path)
    # A renamed conversion error keeps the cause of the one it replaces (none here).
    assert info.value.__cause__ is None


def test_module_and_class_attributes():
    assert _core.__all__ == ["Tokenizer", "__version__"]
    assert _core.__version__ == "0.1.0" == velkorin.__version__
    assert _core.__doc__ == ""
    assert velkorin.Tokenizer is _core.Tokenizer
    assert (Tokenizer.__module__, Tokenizer.__name__, Tokenizer.__qualname__) == ("velkorin", "Tokenizer", "Tokenizer")
    assert Tokenizer.__text_signature__ == "(path)"
    assert not Tokenizer.__doc__  # the docstring holds only the signature
    # Every method, in the order of the class's method table.
    own = [k for k, v in vars(Tokenizer).items() if callable(v) and not k.startswith("__")]
    assert own == [
        "from_pretrained", "from_tiktoken", "encode_ordinary", "encode_ordinary_no_prefix", "set_special_tokens",
        "encode_special", "encode_special_batch", "encode_to_bytes", "_encode_ordinary_stream",
        "_encode_ordinary_scan", "count_tokens", "encode_with_offsets", "encode_ordinary_batch",
        "count_tokens_batch", "encode_batch", "encode_special_padded", "decode_batch", "decode", "decode_array",
        "decode_stream", "step_decode_streams", "encode_with_spans", "encode_special_with_spans",
        "encode_with_spans_batch",
    ]
    assert Tokenizer.n_vocab.__doc__ is None
    docs = {
        "encode_ordinary": "",
        "encode_ordinary_no_prefix": (
            "Like `encode_ordinary` but WITHOUT the SentencePiece metaspace prepend \u2014\n"
            "used by the AutoTokenizer wrapper for fragments after a special token under\n"
            '`prepend_scheme="first"`. Identical to `encode_ordinary` for non-metaspace\n'
            "models."
        ),
        "_encode_ordinary_scan": (
            "Force scan-and-merge on every chunk (never stream) \u2014 for parity testing\n"
            "only. Lets tests pit scan vs stream on identical long inputs, which the\n"
            "default path can't (it auto-streams chunks over the threshold)."
        ),
        "_encode_ordinary_stream": "Force the streaming merger on every chunk \u2014 for parity testing only.",
        "count_tokens": "",
        "encode_to_bytes": (
            "Buffer fast-path for the output side: ordinary-encode to a raw\n"
            "native-endian uint32 byte buffer (one memcpy) instead of a Python list,\n"
            "skipping the per-token `int` boxing that costs ~20% of `encode_ordinary`\n"
            "on long inputs. Wrap with `numpy.frombuffer(buf, dtype=numpy.uint32)`.\n"
            "The encode counterpart to `decode_array` (and matches C `encode_to_bytes`)."
        ),
        "decode": "",
    }
    for name, body in docs.items():
        method = getattr(Tokenizer, name)
        param = "tokens" if name == "decode" else "text"
        assert method.__text_signature__ == f"($self, {param})"
        assert str(inspect.signature(method)) == f"(self, /, {param})"
        assert (method.__doc__ or "") == body, name


def test_instance_basics(tok, model_path, write_tokenizer_json):
    assert tok.n_vocab == len(tok) == N_VOCAB
    assert repr(tok) == f'Tokenizer(n_vocab={N_VOCAB}, path="{model_path}")'
    with pytest.raises(AttributeError):
        tok.n_vocab = 5
    # Added tokens above the vocabulary raise n_vocab (and len) to their id + 1.
    doc = byte_level_document(MERGES, added_tokens=[
        {"id": 300, "content": "<|end|>", "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": True},
    ])
    big = Tokenizer(write_tokenizer_json(doc, "added.json"))
    assert big.n_vocab == len(big) == 301
    assert big.decode([300, HELLO]) == "<|end|>hello"
    assert big.decode(list(range(N_VOCAB, 300))) == ""  # ids nothing names
    # A subclass instance is a Tokenizer for every method.
    sub = type("Sub", (Tokenizer,), {})(model_path)
    assert isinstance(sub, Tokenizer) and sub.encode_ordinary("hello") == [HELLO]
    assert repr(sub).startswith(f"Tokenizer(n_vocab={N_VOCAB}, ")


@pytest.mark.parametrize(
    ("name", "shown"),
    [
        ("plain.json", "plain.json"),
        ('quo"te.json', 'quo\\"te.json'),
        ("back\\slash.json", "back\\\\slash.json"),
        ("tab\there.json", "tab\\there.json"),
        ("line\nfeed\r.json", "line\\nfeed\\r.json"),
        ("bell\x07\x7f.json", "bell\\u{7}\\u{7f}.json"),
        ("caf\u00e9-\u4e2d.json", "caf\u00e9-\u4e2d.json"),
        ("e\u0301-mark.json", "e\\u{301}-mark.json"),
        ("zero\u200bwidth\u00a0nbsp.json", "zero\\u{200b}width\\u{a0}nbsp.json"),
        ("single'quote.json", "single'quote.json"),
    ],
)
def test_repr_quoting(tmp_path, write_tokenizer_json, name, shown):
    path = write_tokenizer_json(byte_level_document(), name)
    prefix = str(tmp_path).replace("\\", "\\\\")
    assert repr(Tokenizer(path)) == f'Tokenizer(n_vocab=256, path="{prefix}/{shown}")'


def test_encode_results(tok):
    text = "hello world, hello!"
    ids = tok.encode_ordinary(text)
    assert ids == [HELLO, WORLD, ord(","), ord(" "), HELLO, ord("!")]
    for name in LIST_METHODS:
        assert getattr(tok, name)(text) == ids
        assert getattr(tok, name)(text=text) == ids
    assert tok.count_tokens(text) == len(ids)
    raw = tok.encode_to_bytes(text)
    assert type(raw) is bytes and raw == array.array("I", ids).tobytes()
    assert np.frombuffer(raw, dtype=np.uint32).tolist() == ids
    # A str subclass is a str.
    assert tok.encode_ordinary(type("S", (str,), {})(text)) == ids
    assert tok.decode(ids) == text


def test_empty_everywhere(tok):
    for name in LIST_METHODS:
        assert getattr(tok, name)("") == []
    assert tok.count_tokens("") == 0
    assert tok.encode_to_bytes("") == b""
    for empty in ([], (), np.array([], dtype=np.uint32), array.array("I")):
        assert tok.decode(empty) == ""


class Shrinking:
    """An id whose conversion empties the list being decoded."""

    def __init__(self, victim):
        self.victim = victim

    def __index__(self):
        self.victim.clear()
        return HELLO


class OddLength:
    """A sequence whose length query fails or lies: the length only sizes a buffer."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        if self.length is None:
            raise RuntimeError("no length")
        return self.length

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return [HELLO, WORLD][i]


def test_decode_inputs(tok):
    ids = [HELLO, WORLD]
    expected = "hello world"
    for tokens in (
        ids,
        tuple(ids),
        type("L", (list,), {})(ids),
        np.array(ids),
        np.array(ids, dtype=np.uint32),
        np.array(ids, dtype=np.int32),
        [np.int64(HELLO), np.uint32(WORLD)],
        array.array("I", ids),
        OddLength(None),
        OddLength(2**62),
        OddLength(0),
        [HELLO, N_VOCAB, WORLD, 2**32 - 1, 10**6],  # ids at or above n_vocab are skipped
    ):
        assert tok.decode(tokens) == expected, repr(tokens)
    assert tok.decode([True, False]) == "\x01\x00"
    assert tok.decode([N_VOCAB, 2**32 - 1]) == ""
    victim = [0, 1, 2]
    victim.insert(0, Shrinking(victim))
    assert tok.decode(victim) == "hello"


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=40))
def test_decode_replaces_invalid_utf8_like_python(tok, data):
    # Ids 0..255 are the bytes themselves, so any byte string can be produced.
    assert tok.decode(list(data)) == data.decode("utf-8", "replace")


@settings(max_examples=200, deadline=None)
@given(st.text(max_size=60))
def test_round_trip(tok, text):
    ids = tok.encode_ordinary(text)
    assert tok.decode(ids) == text
    assert tok.count_tokens(text) == len(ids)
    assert tok.encode_to_bytes(text) == array.array("I", ids).tobytes()


def test_strip_leading_space_decoder(write_tokenizer_json):
    doc = byte_level_document(MERGES, decoder={"type": "Strip", "content": " ", "start": 1, "stop": 0})
    t = Tokenizer(write_tokenizer_json(doc))
    assert t.decode(list(b"  a")) == " a"
    assert t.decode(list(b"a")) == "a"
    assert t.decode([WORLD]) == "world"
    assert t.decode([]) == ""


def _exercise(tok, text, ids, tuple_ids, bad_ids):
    """One round of every method, on success and on error paths."""
    tok.encode_ordinary(text)
    tok.encode_ordinary_no_prefix(text=text)
    tok._encode_ordinary_scan(text)
    tok._encode_ordinary_stream(text)
    tok.count_tokens(text)
    tok.encode_to_bytes(text)
    tok.decode(ids)
    tok.decode(tuple_ids)
    for call in (
        lambda: tok.encode_ordinary(ids),
        lambda: tok.decode(bad_ids),
        lambda: tok.decode(text),
        lambda: tok.encode_ordinary(text, text),
        lambda: tok.decode(tokens=ids, extra=text),
    ):
        try:
            call()
        except (TypeError, OverflowError):
            pass


def test_reference_counts_do_not_grow(tok):
    """The arguments' counts stay where they were. The int of an id in results is kept for
    the life of the process, with a reserve of references that results draw on uncounted:
    its count falls by the same amount each round (the items of that id freed), and a
    reference leaked or freed twice would change that amount."""
    text = "hello world, hello!"
    ids = tok.encode_ordinary(text)
    tuple_ids = tuple(ids)
    bad_ids = [HELLO, -1]
    watched = (text, ids, tuple_ids, bad_ids, tok, HELLO, WORLD)
    comma = ids[ids.index(ord(","))]  # the kept int of the id of ","
    _exercise(tok, text, ids, tuple_ids, bad_ids)
    before = [sys.getrefcount(o) for o in watched]
    comma_before = sys.getrefcount(comma)
    _exercise(tok, text, ids, tuple_ids, bad_ids)
    per_round = comma_before - sys.getrefcount(comma)
    assert per_round >= 4  # the encode methods' lists each held one comma
    rounds = 1_000_000 // 13  # 13 calls a round
    for _ in range(rounds):
        _exercise(tok, text, ids, tuple_ids, bad_ids)
    after = [sys.getrefcount(o) for o in watched]
    assert after == before
    assert sys.getrefcount(comma) == comma_before - per_round * (rounds + 1)

    # Nothing Python allocates per call survives it.
    tracemalloc.start()
    try:
        for _ in range(2000):
            _exercise(tok, text, ids, tuple_ids, bad_ids)
        first, _ = tracemalloc.get_traced_memory()
        for _ in range(20000):
            _exercise(tok, text, ids, tuple_ids, bad_ids)
        second, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert second - first < 16 * 1024


def _count_while(work, attempts: int = 20):
    """How far a second thread counts while work() runs on this one, and what
    work() returned.

    The switch interval is made huge, so this thread never hands the lock over
    on its own; the counter can then only advance while work() has released it.
    The counter sleeps between steps, so this thread takes the lock back as
    soon as it asks. On a loaded machine the counter may get no processor
    during one call: work() runs again, up to `attempts` times, until it
    counts."""
    for _ in range(attempts):
        advanced, result = _count_during(work)
        if advanced:
            break
    return advanced, result


def _count_during(work):
    count = 0
    started, stop = threading.Event(), threading.Event()

    def counter():
        nonlocal count
        started.set()
        while not stop.is_set():
            count += 1
            stop.wait(0.0001)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    thread = threading.Thread(target=counter)
    try:
        thread.start()
        started.wait()
        before = count
        result = work()
        advanced = count - before
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(old)
    return advanced, result


def test_other_threads_run_during_long_encode_and_decode(tok):
    text = "hello world, hello! " * 400_000  # 8 MB
    advanced, ids = _count_while(lambda: tok.encode_ordinary(text))
    assert advanced > 0
    assert ids[:13] == [HELLO, WORLD, 44, 32, HELLO, 33, 32, HELLO, WORLD, 44, 32, HELLO, 33]
    advanced, _ = _count_while(lambda: tok.count_tokens(text))
    assert advanced > 0
    big_ids = ids * 4
    advanced, decoded = _count_while(lambda: tok.decode(big_ids))
    assert advanced > 0
    assert decoded == text * 4


def test_threads_share_one_tokenizer(tok):
    texts = [f"hello world {i} " * 2000 for i in range(8)]
    expected = [tok.encode_ordinary(t) for t in texts]
    results = [None] * len(texts)

    def run(i):
        for _ in range(5):
            results[i] = (tok.encode_ordinary(texts[i]), tok.decode(expected[i]))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(texts))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [(e, t) for e, t in zip(expected, texts)]


@pytest.fixture(scope="module", params=[p.stem for p in shared_tokenizer_paths()] or ["none"])
def real(request):
    if request.param == "none":
        pytest.skip("../shared/tokenizers (the real model files) is absent")
    path = str(next(p for p in shared_tokenizer_paths() if p.stem == request.param))
    return path, Tokenizer(path)


@requires_shared_tokenizers
def test_real_models_surface(real):
    path, t = real
    assert repr(t) == f'Tokenizer(n_vocab={t.n_vocab}, path="{path}")'
    assert len(t) == t.n_vocab > 1000
    for name in LIST_METHODS:
        assert getattr(t, name)("") == []
    assert t.count_tokens("") == 0 and t.encode_to_bytes("") == b"" and t.decode([]) == ""
    text = "Tokenizers turn text into ids: 123 + 4567 = 4690, «quoted» 中文 テキスト.\n"
    ids = t.encode_ordinary(text)
    assert ids and max(ids) < t.n_vocab
    assert t.count_tokens(text) == len(ids)
    assert np.frombuffer(t.encode_to_bytes(text), dtype=np.uint32).tolist() == ids
    decoded = t.decode(ids)
    noisy = [x for i in ids for x in (i, t.n_vocab, 2**32 - 1)]
    assert t.decode(noisy) == decoded
    assert t.decode([t.n_vocab, t.n_vocab + 1]) == ""
