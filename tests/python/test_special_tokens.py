"""Special tokens: set_special_tokens (binding, conversion, refusals, borrows)
and encode_special (the cutting rules, the fragment prepend scheme).

The main proof is the oracle: for every model of ../shared/tokenizers (and of
its zoo that loads), all its added tokens registered as a wrapper would
register them, encode_special equals the ids of the tokenizers library on
corpus texts with added tokens spliced in at random places: inside words,
between spaces, tabs and newlines, adjacent, repeated, at start and end.
The lstrip/rstrip flags and the "first" prepend scheme, which no published
model here uses, are checked on variants of published files against the
same oracle.
"""

from __future__ import annotations

import functools
import json
import os
import random
import threading
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velkorin import Tokenizer
from conftest import SHARED, byte_level_document, measures_native_memory

STR_REFUSAL = "a str cannot be taken as a sequence of items; pass a list or tuple of them"
RANGE = "out of range integral type conversion attempted"
MARK = "\u2581"

# "hello" and " world" are single tokens; all else falls apart into byte ids.
MERGES = [
    (b"h", b"e"), (b"l", b"l"), (b"he", b"ll"), (b"hell", b"o"),
    (b" ", b"w"), (b"o", b"r"), (b" w", b"or"), (b"l", b"d"), (b" wor", b"ld"),
]
HELLO, WORLD = 259, 264


@pytest.fixture
def tok(write_tokenizer_json):
    return Tokenizer(write_tokenizer_json(byte_level_document(MERGES)))


def register(tok, table, scheme=0):
    """table: (content, id, lstrip, rstrip) rows."""
    tok.set_special_tokens([r[0] for r in table], [r[1] for r in table], [r[2] for r in table],
                           [r[3] for r in table], scheme)


S_L, END_R = ("<s>", 1, True, False), ("</s>", 2, False, True)


def metaspace_document(*, pre_tokenizer: bool = False, added_tokens=()) -> dict:
    """A SentencePiece-style model with byte fallback: the marker, x, y and
    their marked forms. The marker comes from a Prepend + Replace normalizer,
    or from a Metaspace pre-tokenizer with prepend scheme "first"."""
    vocab = {"<unk>": 0, **{f"<0x{b:02X}>": 1 + b for b in range(256)}}
    for piece in [MARK, "x", "y", MARK + "x", MARK + "y"]:
        vocab[piece] = len(vocab)
    normalizer = {"type": "Sequence", "normalizers": [
        {"type": "Prepend", "prepend": MARK},
        {"type": "Replace", "pattern": {"String": " "}, "content": MARK},
    ]}
    pre = {"type": "Metaspace", "replacement": MARK, "prepend_scheme": "first", "split": True}
    return {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": list(added_tokens),
        "normalizer": None if pre_tokenizer else normalizer,
        "pre_tokenizer": pre if pre_tokenizer else None,
        "post_processor": None,
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": MARK}, "content": " "},
            {"type": "ByteFallback"}, {"type": "Fuse"}]},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                  "vocab": vocab, "merges": [f"{MARK} x", f"{MARK} y"]},
    }


# --------------------------------------------------------------------------
# surface


def test_signatures_and_docstrings():
    docs = {
        "set_special_tokens": (
            "($self, contents, ids, lstrip, rstrip, scheme)",
            "Register the wrapper's special tokens as parallel arrays (one content, id,\n"
            "lstrip and rstrip flag each). `scheme` is the metaspace prepend rule for\n"
            "the fragments between them: 0 none, 1 always, 2 first.",
        ),
        "encode_special": (
            "($self, text)",
            "Special-token-aware encode without the post-processor's BOS/EOS: split on\n"
            "the registered tokens (leftmost-longest, honouring lstrip/rstrip), encode\n"
            "each gap, splice the special ids, in one native pass.",
        ),
    }
    for name, (sig, body) in docs.items():
        method = getattr(Tokenizer, name)
        assert method.__text_signature__ == sig
        assert method.__doc__ == body
    # The class's method list keeps its documented order around the new entries.
    names = [k for k in vars(Tokenizer) if not k.startswith("__") or k == "__reduce__"]
    at = names.index("encode_ordinary_no_prefix")
    assert names[at + 1:at + 3] == ["set_special_tokens", "encode_special"]


def _argument_errors():
    ok = (["<s>"], [1], [True], [False], 0)

    def with_arg(i, value):
        args = list(ok)
        args[i] = value
        return args

    def call(*args, **kwargs):
        return lambda t: t.set_special_tokens(*args, **kwargs)

    name = "Tokenizer.set_special_tokens()"
    return [
        ("missing-all", call(), TypeError,
         f"{name} missing 5 required positional arguments: 'contents', 'ids', 'lstrip', 'rstrip', and 'scheme'"),
        ("missing-two", call(*ok[:3]), TypeError, f"{name} missing 2 required positional arguments: 'rstrip' and 'scheme'"),
        ("too-many", call(*ok, 0), TypeError, f"{name} takes 5 positional arguments but 6 were given"),
        ("unknown-keyword", call(*ok, flags=1), TypeError, f"{name} got an unexpected keyword argument 'flags'"),
        ("repeated", call(*ok, ids=[1]), TypeError, f"{name} got multiple values for argument 'ids'"),
        ("contents-str", call(*with_arg(0, "<s>")), TypeError, f"argument 'contents': {STR_REFUSAL}"),
        ("contents-int", call(*with_arg(0, 5)), TypeError, "argument 'contents': 'int' object is not an instance of 'Sequence'"),
        ("contents-item", call(*with_arg(0, ["<s>", b"x"])), TypeError,
         "argument 'contents': 'bytes' object is not an instance of 'str'"),
        ("contents-surrogate", call(*with_arg(0, ["<s>", "a\ud800"])), UnicodeEncodeError,
         "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed"),
        ("ids-negative", call(*with_arg(1, [-1])), OverflowError, RANGE),
        ("ids-2**32", call(*with_arg(1, [2**32])), OverflowError, RANGE),
        ("ids-str-item", call(*with_arg(1, ["1"])), TypeError,
         "argument 'ids': 'str' object cannot be interpreted as an integer"),
        ("lstrip-int", call(*with_arg(2, [0])), TypeError, "argument 'lstrip': 'int' object is not an instance of 'bool'"),
        ("rstrip-None", call(*with_arg(3, [None])), TypeError, "argument 'rstrip': 'None' is not an instance of 'bool'"),
        ("scheme-256", call(*with_arg(4, 256)), OverflowError, RANGE),
        ("scheme-negative", call(*with_arg(4, -1)), OverflowError, RANGE),
        ("scheme-None", call(*with_arg(4, None)), TypeError,
         "argument 'scheme': 'NoneType' object cannot be interpreted as an integer"),
        # Converted in parameter order: the first bad argument is the one reported.
        ("order", call("<s>", [-1], [0], [None], 256), TypeError, f"argument 'contents': {STR_REFUSAL}"),
        ("order-2", call(["<s>"], [-1], [0], [None], 256), OverflowError, RANGE),
        ("short-ids", call(["<s>", "</s>"], [1], [True, False], [False, True], 0), ValueError,
         "special tokens: ids holds 1 value for 2 contents; every content needs its own id, lstrip and rstrip"),
        ("short-rstrip", call(["<s>", "</s>"], [1, 2], [True, False], [], 0), ValueError,
         "special tokens: rstrip holds 0 values for 2 contents; every content needs its own id, lstrip and rstrip"),
        ("empty-content", call(["<s>", ""], [1, 2], [True, False], [False, True], 0), ValueError,
         "special tokens: contents[1] is empty; an empty special token would match everywhere"),
        ("encode-missing", lambda t: t.encode_special(), TypeError,
         "Tokenizer.encode_special() missing 1 required positional argument: 'text'"),
        ("encode-int", lambda t: t.encode_special(5), TypeError, "argument 'text': 'int' object is not an instance of 'str'"),
    ]


@pytest.mark.parametrize(("call", "error", "message"), [c[1:] for c in _argument_errors()],
                         ids=[c[0] for c in _argument_errors()])
def test_argument_errors_leave_the_registry(tok, call, error, message):
    register(tok, [("<a>", 7, False, False)])
    with pytest.raises(error) as info:
        call(tok)
    assert type(info.value) is error and str(info.value) == message
    assert tok.encode_special("x<a><s>") == [120, 7, 60, 115, 62]


def test_accepted_argument_forms(tok):
    # Keywords, tuples, numpy bools and ids, and arrays longer than contents.
    tok.set_special_tokens(scheme=1, rstrip=(np.bool_(True), False), lstrip=np.array([False, True]),
                           ids=np.array([5, 6, 9], dtype=np.int64), contents=("<a>", "<b>"))
    assert tok.encode_special("<a> x <b>") == [5, 120, 6]
    assert tok.encode_special(text="\ud7ff") == tok.encode_ordinary("\ud7ff")
    with pytest.raises(UnicodeEncodeError):
        tok.encode_special("a\ud800")
    # Any id a uint32 holds comes back as given.
    register(tok, [("<big>", 2**32 - 1, False, False)])
    assert tok.encode_special("<big><big>") == [2**32 - 1] * 2


# --------------------------------------------------------------------------
# the registry and the cutting rules


def test_registration_replaces_whole(tok):
    text = "x<a>by<S><s>"
    ordinary = tok.encode_ordinary(text)
    assert tok.encode_special(text) == ordinary  # nothing registered yet
    register(tok, [("<a>", 10, False, False), ("<a>b", 11, False, False), ("<S>", 12, False, False)])
    assert tok.encode_special(text) == [120, 11, 121, 12, *tok.encode_ordinary("<s>")]  # longest; case-sensitive
    register(tok, [("ab", 20, False, False), ("b", 21, False, False)])
    assert tok.encode_special("abb") == [20, 21]
    assert tok.encode_special(text) == [*tok.encode_ordinary("x<a>"), 21, *tok.encode_ordinary("y<S><s>")]
    # A failed registration keeps the one in force; an empty one clears it.
    with pytest.raises(ValueError):
        register(tok, [("<a>", 1, False, False), ("", 2, False, False)])
    assert tok.encode_special("abb") == [20, 21]
    tok.set_special_tokens([], [], [], [], 2)
    assert tok.encode_special("abb") == tok.encode_ordinary("abb")
    assert tok.encode_special("") == []


def test_a_repeated_content_reports_its_first_index(tok):
    register(tok, [("<a>", 1, True, False), ("<b>", 2, False, False), ("<a>", 3, False, True)])
    assert tok.encode_special(" <a> <b><a>") == [1, 32, 2, 1]


@pytest.mark.parametrize(("text", "want"), [
    ("", []),
    ("<s>", [1]),
    ("<s><s>", [1, 1]),
    ("a <s> b", ["a", 1, " b"]),
    ("a </s>  b", ["a ", 2, "b"]),
    ("\t\n<s>", [1]),
    ("\x0b\x0c\r <s>", [1]),
    ("a\u00a0<s>", ["a\u00a0", 1]),  # only the six ASCII whitespace bytes are absorbed
    ("a\u3000</s>\u3000b", ["a\u3000", 2, "\u3000b"]),
    ("</s> <s>", [2, 1]),  # both take the space between them; it is dropped once
    ("x </s>\n\n<s>hello", ["x ", 2, 1, HELLO]),
    ("<s></s><s></s>", [1, 2, 1, 2]),
    ("hello world</s>", [HELLO, WORLD, 2]),
    ("</s<s>/s>", ["</s", 1, "/s>"]),
])
def test_lstrip_and_rstrip(tok, text, want):
    register(tok, [S_L, END_R])
    expected = []
    for part in want:
        expected += tok.encode_ordinary(part) if isinstance(part, str) else [part]
    assert tok.encode_special(text) == expected


def test_matches_inside_absorbed_whitespace(tok):
    # "  " is found where the search resumes, at the end of "</s>", inside
    # the whitespace that rstrip already took; it has no gap before it, and
    # the next gap begins after it, taking back the space it left.
    register(tok, [END_R, ("  ", 9, False, False)])
    assert tok.encode_special("a</s>   b") == [97, 2, 9, *tok.encode_ordinary(" b")]


@pytest.mark.parametrize("pre_tokenizer", [False, True], ids=["prepend-normalizer", "metaspace-first"])
def test_fragment_prepend_scheme(write_tokenizer_json, pre_tokenizer):
    t = Tokenizer(write_tokenizer_json(metaspace_document(pre_tokenizer=pre_tokenizer)))
    x, y = t.encode_ordinary("x"), t.encode_ordinary("y")
    y_bare = t.encode_ordinary_no_prefix("y")
    assert x != t.encode_ordinary_no_prefix("x") and y != y_bare
    for scheme in [0, 1, 3, 255]:
        register(t, [S_L], scheme)
        assert t.encode_special("x<s>y") == x + [1] + y, scheme
    register(t, [S_L], 2)
    assert t.encode_special("x<s>y") == x + [1] + y_bare
    assert t.encode_special("<s>y") == [1] + y_bare
    assert t.encode_special("  <s>y") == [1] + y_bare  # absorbed start: the gap no longer begins at 0


def test_batches_and_threads_see_the_registration(tok):
    register(tok, [S_L, END_R])
    assert tok.encode_special_batch(["a<s>", "", "b"]) == [[97, 1], [], [98]]
    texts = [f"hello <s>{i} </s>  world{'<s>' * (i % 3)}" for i in range(200)]
    want = [tok.encode_special(t) for t in texts]
    for threads in [0, 1, 2, 7]:
        assert tok.encode_special_batch(texts, num_threads=threads) == want
    # Python threads encoding on one object at once, each with the lock released.
    results = [None] * 8

    def run(k):
        results[k] = [tok.encode_special(t) for t in texts]

    workers = [threading.Thread(target=run, args=(k,)) for k in range(len(results))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert results == [want] * len(results)


@pytest.fixture(scope="module")
def two_models(tmp_path_factory):
    """A byte-level model and a metaspace one, shared by the generated examples."""
    folder = tmp_path_factory.mktemp("models")
    out = []
    for name, document in [("byte.json", byte_level_document(MERGES)),
                           ("metaspace.json", metaspace_document(pre_tokenizer=True))]:
        (folder / name).write_text(json.dumps(document, ensure_ascii=False), encoding="utf-8")
        out.append(Tokenizer(str(folder / name)))
    return out


def reference_encode(tok, table, scheme, text):
    """The cutting rule read directly over characters (a content is whole
    UTF-8, so its matches begin and end on characters): leftmost, then
    longest, first index among equals; the gaps through the ordinary encoders."""
    out, gap_start, search_from, n = [], 0, 0, len(text)

    def gap(a, b):
        prefix = a == 0 or scheme != 2
        out.extend((tok.encode_ordinary if prefix else tok.encode_ordinary_no_prefix)(text[a:b]))

    while True:
        hits = [(s, -len(c), i) for s in range(search_from, n)
                for i, (c, *_rest) in enumerate(table) if text.startswith(c, s)]
        if not hits:
            break
        start, neg_len, i = min(hits)
        content, token_id, lstrip, rstrip = table[i]
        search_from = end = start - neg_len
        left, right = start, end
        while lstrip and left > gap_start and text[left - 1] in ASCII_SPACE:
            left -= 1
        while rstrip and right < n and text[right] in ASCII_SPACE:
            right += 1
        if left > gap_start:
            gap(gap_start, left)
        out.append(token_id)
        gap_start = right
    if gap_start < n:
        gap(gap_start, n)
    return out


ASCII_SPACE = "\t\n\x0b\x0c\r "
PIECES = ["a", "b", " ", "\t", "\n", "\r", "\u00a0", "\u00e9", MARK, "\u4e2d", "\U0001F600", "<", ">"]


@settings(max_examples=150, deadline=None)
@given(contents=st.lists(st.lists(st.sampled_from(PIECES), min_size=1, max_size=3).map("".join), min_size=1, max_size=5),
       flags=st.lists(st.tuples(st.booleans(), st.booleans()), min_size=5, max_size=5),
       scheme=st.sampled_from([0, 1, 2]),
       texts=st.lists(st.lists(st.sampled_from(PIECES), max_size=30).map("".join), min_size=1, max_size=8))
def test_random_registrations_follow_the_cutting_rule(two_models, contents, flags, scheme, texts):
    table = [(c, 1000 + i, *flags[i]) for i, c in enumerate(contents)]
    for tok in two_models:
        register(tok, table, scheme)
        for text in texts:
            assert tok.encode_special(text) == reference_encode(tok, table, scheme, text)


# --------------------------------------------------------------------------
# borrows


@pytest.mark.parametrize("work", [
    lambda tok: tok.count_tokens("hello world " * 2_000_000),
    lambda tok: tok.count_tokens_batch(["hello world " * 10_000] * 400, num_threads=2),
    lambda tok: tok.encode_special_batch(["hello<a> world " * 1_000] * 400, num_threads=2),
], ids=["count_tokens", "count_tokens_batch", "encode_special_batch"])
def test_set_special_tokens_refuses_while_a_call_runs(tok, work):
    # Registrations alternate between two contents until one meets the
    # other thread inside its work; the refused one changes nothing. A loaded
    # machine may not run this thread while the work runs: it is run again.
    rows = [("<a>", 7, False, False), ("<b>", 8, False, False)]
    register(tok, rows[:1])
    current, refused = rows[0], None
    for _ in range(20):
        started, done = threading.Event(), threading.Event()

        def count():
            started.set()
            work(tok)
            done.set()

        thread = threading.Thread(target=count)
        thread.start()
        started.wait()
        while not done.is_set():
            other = rows[1] if current == rows[0] else rows[0]
            try:
                register(tok, [other])
                current = other
            except RuntimeError as e:
                assert str(e) == "Already borrowed"
                refused = other
                break
        thread.join()
        if refused is not None:
            break
    assert refused is not None and refused != current
    assert tok.encode_special(current[0]) == [current[1]]
    assert tok.encode_special(refused[0]) == tok.encode_ordinary(refused[0])


def test_calls_during_registration_are_refused(tok):
    seen = []

    class Contents:
        """A sequence whose iteration calls back into the tokenizer being changed."""

        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise IndexError(i)

        def __iter__(self):
            for name in ["encode_special", "encode_ordinary"]:
                try:
                    getattr(tok, name)("x")
                except RuntimeError as e:
                    seen.append(str(e))
            yield "<a>"

    tok.set_special_tokens(Contents(), [7], [False], [False], 0)
    assert seen == ["Already mutably borrowed"] * 2
    assert tok.encode_special("<a>") == [7]


# --------------------------------------------------------------------------
# against the tokenizers library on real models

hf = pytest.importorskip("tokenizers", reason="the tokenizers library (test extra) is not installed")

TOKENIZERS_DIR = SHARED / "tokenizers"
CORPUS_DIR = SHARED / "corpus"
MODEL_PATHS = sorted(
    p for p in [*TOKENIZERS_DIR.glob("*.json"), *TOKENIZERS_DIR.glob("zoo/*.json")]
    if not p.name.endswith(".config.json")
) if TOKENIZERS_DIR.is_dir() else []
needs_shared = pytest.mark.skipif(
    not MODEL_PATHS or not CORPUS_DIR.is_dir(), reason="../shared (tokenizers and corpus) is absent"
)

# What goes around a spliced token: nothing, ASCII whitespace of every kind
# and length, and two non-ASCII spaces (which lstrip and rstrip leave alone;
# no published model here strips).
JOINS = ["", "", "", " ", "  ", "   ", "\n", "\n\n", "\t", " \n", "\r\n", "\u00a0", "\u3000"]
ASCII_JOINS = [j for j in JOINS if j.isascii()]


def load_oracle(path: Path | None = None, document: dict | None = None):
    tok = hf.Tokenizer.from_file(str(path)) if path else hf.Tokenizer.from_str(json.dumps(document))
    return tok if hasattr(tok, "encode") else tok.compile()


def _read(path: Path) -> str:
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


@functools.cache
def corpus_sample() -> tuple[str, ...]:
    """Brown paragraphs and slices of the other corpora: prose in many
    scripts, code, CJK, with their own runs of spaces and newlines."""
    rng = random.Random(8)
    brown = [p for p in _read(CORPUS_DIR / "english" / "brown.txt").split("\n\n") if p]
    others = [_read(p) for p in sorted((CORPUS_DIR / "udhr").glob("*.txt"))]
    others = rng.sample(others, 20) + [_read(p) for p in sorted((CORPUS_DIR / "code").iterdir())]
    others += [_read(p) for p in sorted((CORPUS_DIR / "cjk").glob("*.txt"))[:3]]
    out = rng.sample(brown, 60)
    for text in others:
        start = rng.randrange(max(1, len(text) - 1500))
        out.append(text[start:start + rng.randrange(100, 1500)])
    return tuple(out)


def spliced(rng: random.Random, text: str, contents: list[str], joins: list[str]) -> str:
    """text with clusters of contents inserted at random character positions
    (inside words too): one to three contents, adjacent or between joins,
    sometimes the same one repeated; sometimes at the very start and end."""
    cuts = sorted(rng.sample(range(len(text) + 1), min(len(text) + 1, rng.randint(1, 6))))
    parts, prev = [], 0
    for cut in cuts:
        parts.append(text[prev:cut])
        prev = cut
        content = rng.choice(contents)
        cluster = rng.choice(joins)
        for k in range(rng.choice([1, 1, 2, 3])):
            if k and rng.random() < 0.5:
                content = rng.choice(contents)
            cluster += content + rng.choice(joins)
        parts.append(cluster)
    parts.append(text[prev:])
    if rng.random() < 0.3:
        parts.insert(0, rng.choice(contents))
    if rng.random() < 0.3:
        parts.append(rng.choice(contents))
    return "".join(parts)


def spliced_texts(added: list[dict], joins: list[str], seed: int) -> list[str]:
    rng = random.Random(seed)
    contents = [a["content"] for a in added]
    # Special and plain added tokens alike, and every content made of
    # whitespace or markers (gemma3's newline and marker runs, gptneox's
    # space runs), which the corpus itself also holds.
    blank = [c for c in contents if not c.strip(" \t\n" + MARK)]
    chosen = rng.sample(contents, min(40, len(contents))) + blank
    return [spliced(rng, text, chosen, joins) for text in corpus_sample()]


def prepend_scheme(document: dict) -> int:
    """The wrapper's scheme: 2 for a Metaspace pre-tokenizer with prepend scheme "first"."""
    pre = document.get("pre_tokenizer") or {}
    stages = pre.get("pretokenizers", [pre]) if pre.get("type") == "Sequence" else [pre]
    first = any(s.get("type") == "Metaspace" and s.get("prepend_scheme") == "first" for s in stages)
    return 2 if first else 0


def register_added_tokens(ours: Tokenizer, document: dict) -> None:
    added = document["added_tokens"]
    ours.set_special_tokens([a["content"] for a in added], [a["id"] for a in added],
                            [a["lstrip"] for a in added], [a["rstrip"] for a in added], prepend_scheme(document))


def mismatches(ours: Tokenizer, oracle, texts: list[str]) -> list[str]:
    """The texts where encode_special, or encode_special_batch on all cores, differs from the oracle."""
    want = [e.ids for e in oracle.encode_batch(texts, add_special_tokens=False)]
    batch = ours.encode_special_batch(texts)
    return [t for t, b, w in zip(texts, batch, want) if b != w or ours.encode_special(t) != w]


def loaded(path: Path) -> Tokenizer:
    try:
        return Tokenizer(str(path))
    except ValueError as e:
        pytest.skip(f"velkorin refuses {path.name}: {e}")


@needs_shared
@pytest.mark.parametrize("path", MODEL_PATHS, ids=[p.relative_to(TOKENIZERS_DIR).as_posix() for p in MODEL_PATHS])
def test_added_tokens_against_tokenizers(path):
    ours = loaded(path)
    document = json.loads(path.read_text(encoding="utf-8"))
    register_added_tokens(ours, document)
    texts = spliced_texts(document["added_tokens"], JOINS, seed=len(path.name))
    bad = mismatches(ours, load_oracle(path), texts + list(corpus_sample()))
    assert not bad, f"{len(bad)} texts differ, first: {bad[0][:300]!r}"


@needs_shared
def test_stripping_tokens_against_tokenizers(tmp_path):
    """llama3 with lstrip and rstrip set on its added tokens: equal on every
    text whose whitespace around the tokens is ASCII (the library also
    absorbs non-ASCII spaces, which velkorin leaves as text)."""
    document = json.loads((TOKENIZERS_DIR / "llama3.json").read_text(encoding="utf-8"))
    for i, a in enumerate(document["added_tokens"]):
        a["lstrip"], a["rstrip"] = i % 2 == 0, i % 3 == 0
    path = tmp_path / "llama3-stripping.json"
    path.write_text(json.dumps(document), encoding="utf-8")
    ours = Tokenizer(str(path))
    register_added_tokens(ours, document)
    texts = spliced_texts(document["added_tokens"], ASCII_JOINS, seed=3)
    assert not mismatches(ours, load_oracle(path), texts)


@needs_shared
def test_prepend_first_against_tokenizers(tmp_path):
    """llama2 turned into a Metaspace pre-tokenizer with prepend scheme
    "first", with a stripping special and a plain added token besides its own."""
    document = json.loads((TOKENIZERS_DIR / "llama2.json").read_text(encoding="utf-8"))
    document["normalizer"] = None
    document["pre_tokenizer"] = {"type": "Metaspace", "replacement": MARK, "prepend_scheme": "first", "split": True}
    base = {"single_word": False, "normalized": False}
    document["added_tokens"] += [
        {**base, "id": 32000, "content": "<|x|>", "lstrip": True, "rstrip": True, "special": True},
        {**base, "id": 32001, "content": "[y]", "lstrip": False, "rstrip": False, "special": False},
    ]
    path = tmp_path / "llama2-first.json"
    path.write_text(json.dumps(document), encoding="utf-8")
    ours, oracle = Tokenizer(str(path)), load_oracle(path)
    register_added_tokens(ours, document)
    texts = spliced_texts(document["added_tokens"], ASCII_JOINS, seed=4)
    texts += ["  <|x|>abc", "<|x|>abc", "abc<|x|>def", "\t\n<|x|>", "[y]x", "x[y] y", "<s> x</s>"]
    assert not mismatches(ours, oracle, texts)
    # The scheme is what makes them equal: without it the gaps after a token get the marker.
    register_added_tokens(ours, {**document, "pre_tokenizer": None})
    assert len(mismatches(ours, oracle, texts)) > len(texts) // 2


@measures_native_memory
@pytest.mark.skipif(not Path("/proc/self/statm").exists(), reason="reads the resident size from /proc")
def test_registrations_release_what_they_replace(tok):
    def resident_mb():
        return int(Path("/proc/self/statm").read_text().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

    contents = [f"<tok{i}>" for i in range(20_000)]  # an automaton of some megabytes
    rows = (contents, list(range(len(contents))), [False] * len(contents), [True] * len(contents))
    tok.set_special_tokens(*rows, 0)
    before = resident_mb()
    for i in range(40):
        tok.set_special_tokens(*rows, i)
        assert tok.encode_special("a<tok7> <tok19999>") == [97, 7, 19999]
    assert resident_mb() - before < 16
