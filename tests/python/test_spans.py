"""encode_with_spans against the offsets of the tokenizers library (its 0.2x line, which
still has Encoding.offsets): every shared model and the zoo, over corpus samples, their
decomposed forms, random text and added tokens. The oracle runs in .venv-hf (make test runs
this file there too); in the main venv, whose tokenizers 1.x has no offsets, those tests skip.
The byte-offset rule and the batch and special forms need no oracle.
"""

from __future__ import annotations

import gc
import random
import sys
import threading
import unicodedata

import pytest

import velkorin
from conftest import SHARED, SHARED_TOKENIZERS

MODEL_PATHS = sorted(
    p for p in [*SHARED_TOKENIZERS.glob("*.json"), *SHARED_TOKENIZERS.glob("zoo/*.json")] if not p.name.endswith(".config.json")
) if SHARED_TOKENIZERS.is_dir() else []
NAMES = [str(p.relative_to(SHARED_TOKENIZERS)).removesuffix(".json") for p in MODEL_PATHS]
needs_shared = pytest.mark.skipif(not MODEL_PATHS, reason="../shared/tokenizers is absent")


def corpus_texts() -> list[str]:
    corpus = SHARED / "corpus"
    texts: list[str] = []
    brown = corpus / "english" / "brown.txt"
    if brown.is_file():
        texts += [p for p in brown.read_text(encoding="utf-8")[:20_000].split("\n\n") if p.strip()][:10]
    for sub, n, size in (("udhr", 40, 300), ("cjk", 5, 300), ("code", 2, 1200)):
        texts += [f.read_text(encoding="utf-8")[:size] for f in sorted((corpus / sub).glob("*"))[:n]]
    # Decomposed forms: the normalizing models change these.
    texts += [unicodedata.normalize("NFD", t) for t in texts[10:30]]
    return texts


# Characters that stress the alignment: accents precomposed and combining, compatibility
# forms, Hangul jamo, CJK, emoji with modifiers, the metaspace marker, white space kinds.
ALPHABET = list("ab zZ09.,'\n\t") + ["  ", "é", "e\u0301", "\u0301", "ﬁ", "①", "Ａ", "\u1100\u1161\u11a8", "각",
                                    "数", "学", "😀", "👍🏽", "▁", "\u00a0", "ς", "İ", "ß", "\u200d", "’"]


def random_texts(n: int, seed: int) -> list[str]:
    rng = random.Random(seed)
    return ["".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 40))) for _ in range(n)]


TEXTS = ["", " ", "  ", "Hello world", " Hello  world", "\u0301a", "▁x ▁", "é café naïve", "数学 😀👍🏽"]


# Character-level models without an unknown token drop the characters their vocabulary
# lacks; the reference then shifts the offsets of the tokens after them within a word.
DROPS_UNKNOWN = {"zoo/afaan-bpe"}


def oracle(path):
    tokenizers = pytest.importorskip("tokenizers")
    tok = tokenizers.Tokenizer.from_file(str(path))
    if not hasattr(tok, "encode") or not hasattr(tok.encode("a"), "offsets"):
        pytest.skip("this tokenizers has no offsets (the 1.x line); make test runs this file in .venv-hf")
    # Offsets as the model gives them, before a post-processor trims white space off them.
    tok.post_processor = None
    return tok


_loaded: dict[str, velkorin.Tokenizer] = {}


def ours(name: str) -> velkorin.Tokenizer:
    if name not in _loaded:
        _loaded[name] = velkorin.Tokenizer(str(SHARED_TOKENIZERS / f"{name}.json"))
    return _loaded[name]


@needs_shared
@pytest.mark.parametrize("name", NAMES)
def test_character_offsets_equal_the_reference(name):
    theirs = oracle(SHARED_TOKENIZERS / f"{name}.json")
    # The reference matches the file's added tokens in every text: ours then does too.
    tok = velkorin.Tokenizer(str(SHARED_TOKENIZERS / f"{name}.json"))
    added = sorted(theirs.get_added_tokens_decoder().items())
    tok.set_special_tokens([t.content for _, t in added], [i for i, _ in added], [t.lstrip for _, t in added],
                           [t.rstrip for _, t in added], 0)
    texts = TEXTS + corpus_texts() + random_texts(150, seed=len(name))
    got = tok.encode_with_spans_batch(texts, special_tokens=True)
    wrong, other_ids = [], []
    for text, (ids, spans) in zip(texts, got):
        assert ids == tok.encode_special(text)
        e = theirs.encode(text, add_special_tokens=False)
        if ids != e.ids:
            # The ids are encode_ordinary's; where those differ from the reference (a
            # conformance fault of the encoder, tested there), offsets cannot be compared.
            other_ids.append(text)
            continue
        if spans != e.offsets:
            wrong.append((text, [(t, a, b) for t, a, b in zip(e.tokens, spans, e.offsets) if a != b][:3]))
    if name in DROPS_UNKNOWN:
        wrong = []  # the reference's offsets are shifted there (test_dropped_characters_keep_their_place)
    assert not wrong, f"{len(wrong)} of {len(texts)} texts differ, first: {wrong[:2]}"
    assert len(other_ids) <= len(texts) // 20, f"too few texts with the reference's ids: {other_ids[:3]}"


@needs_shared
@pytest.mark.parametrize("name", NAMES)
def test_added_tokens_span_their_own_text(name):
    theirs = oracle(SHARED_TOKENIZERS / f"{name}.json")
    contents = ["<|mark|>", "[[x]]"]
    theirs.add_special_tokens(contents)
    tok = velkorin.Tokenizer(str(SHARED_TOKENIZERS / f"{name}.json"))
    ids = [theirs.token_to_id(c) for c in contents]
    tok.set_special_tokens(contents, ids, [False, False], [False, False], 0)
    texts = ["<|mark|>Hello<|mark|>", "a [[x]] b<|mark|> c", "数学<|mark|>é", "[[x]][[x]] end "]
    texts += [t.replace(" ", " <|mark|>", 2) for t in random_texts(40, seed=7)]
    for text in texts:
        got_ids, spans = tok.encode_special_with_spans(text)
        assert got_ids == tok.encode_special(text)
        e = theirs.encode(text, add_special_tokens=False)
        if got_ids != e.ids:
            continue  # how the gaps beside an added token are prefixed is the AutoTokenizer's concern
        assert spans == e.offsets or name in DROPS_UNKNOWN, text
    batch = tok.encode_with_spans_batch(texts, special_tokens=True)
    assert batch == [tok.encode_special_with_spans(t) for t in texts]


@needs_shared
@pytest.mark.parametrize("name", ["llama2", "gemma3"])
def test_texts_met_again_keep_their_spans(name):
    """These models keep each text's ids and spans from call to call (their whole text is one
    word): a text met again, alone or as the stretch between added tokens at another place
    and with or without the prefix, spans what the reference gives, in each call and batch."""
    theirs = oracle(SHARED_TOKENIZERS / f"{name}.json")
    theirs.add_special_tokens(["<|mark|>"])
    tok = velkorin.Tokenizer(str(SHARED_TOKENIZERS / f"{name}.json"))
    tok.set_special_tokens(["<|mark|>"], [theirs.token_to_id("<|mark|>")], [False], [False], 0)
    stretches = TEXTS[1:] + corpus_texts()[:12] + random_texts(20, seed=9)
    texts = stretches + [f"{t}<|mark|>{t}" for t in stretches] + [f"<|mark|>{t}<|mark|> {t}" for t in stretches]
    want = [theirs.encode(t, add_special_tokens=False) for t in texts]
    compared = 0
    for _ in range(2):
        rows = tok.encode_with_spans_batch(texts, special_tokens=True)
        for text, e, row in zip(texts, want, rows):
            ids, spans = tok.encode_special_with_spans(text)
            assert (ids, spans) == row, text
            if ids == e.ids:
                assert spans == e.offsets, text
                compared += 1
    assert compared >= 2 * len(texts) * 9 // 10


def char_of_bytes(text: str) -> list[int]:
    """The index of the character each UTF-8 byte of text belongs to."""
    return [c for c, ch in enumerate(text) for _ in ch.encode("utf-8")]


@needs_shared
@pytest.mark.parametrize("name", ["llama3", "gpt4o", "deepseek_v3"])
def test_byte_offsets_cover_exactly_the_token_bytes(name):
    """Where the text reaches the merger unchanged, a byte-level token's byte span holds
    exactly its bytes, also when they are part of a character; its character span runs over
    every character it touches."""
    tok = ours(name)
    for text in corpus_texts()[:30] + random_texts(100, seed=3):
        data = text.encode("utf-8")
        ids, spans = tok.encode_with_spans(text, byte_offsets=True)
        _, chars = tok.encode_with_spans(text)
        assert ids == tok.encode_ordinary(text)
        assert b"".join(data[s:e] for s, e in spans) == data  # in order, every byte once
        char_of = char_of_bytes(text)
        for (s, e), c in zip(spans, chars):
            assert c == (char_of[s], char_of[e - 1] + 1)
        joined = tok.decode(ids)
        assert joined == text


@needs_shared
def test_partial_character_tokens_keep_their_bytes():
    tok = ours("llama3")
    text = "👍🏽 ok"
    ids, spans = tok.encode_with_spans(text, byte_offsets=True)
    assert spans[:3] == [(0, 2), (2, 3), (3, 4)]  # one four-byte character in three tokens
    _, chars = tok.encode_with_spans(text)
    assert chars[:3] == [(0, 1), (0, 1), (0, 1)]


def test_spans_of_a_synthetic_byte_level_model(write_tokenizer_json):
    from conftest import byte_level_document

    tok = velkorin.Tokenizer(str(write_tokenizer_json(byte_level_document(merges=[(b"a", b"b")]))))
    for text in ["ab ab", "", "ba\u00e9ab", "ab\n\nab"]:
        ids, spans = tok.encode_with_spans(text, byte_offsets=True)
        assert ids == tok.encode_ordinary(text)
        assert b"".join(text.encode()[s:e] for s, e in spans) == text.encode()


@needs_shared
def test_dropped_characters_keep_their_place():
    """afaan-bpe drops the quote it has no token for; the reference then gives the full stop
    the quote's offsets (8, 9). Ours are the full stop's own."""
    tok = ours("zoo/afaan-bpe")
    text = 'the city". It'
    ids, spans = tok.encode_with_spans(text)
    assert [text[s:e] for s, e in spans] == ["the", "cit", "y", ".", "It"]


@needs_shared
@pytest.mark.parametrize("name", ["llama2", "qwen3"])
def test_flat_batch_holds_the_rows(name):
    np = pytest.importorskip("numpy")
    tok = ours(name)
    # Batches share the tuple of a span that repeats: also spans far into a long text and
    # long tokens, past what is shared. Big batches make their lists while they encode.
    texts = TEXTS + random_texts(30, seed=11) + ["=" * 64 + " " * 40 + "x", " ".join(random_texts(1500, seed=12))]
    texts += random_texts(3000, seed=13)
    assert sum(len(t.encode()) for t in texts) > 1 << 17
    rows = tok.encode_with_spans_batch(texts, byte_offsets=True)
    ids, spans, starts = tok.encode_with_spans_batch(texts, byte_offsets=True, flat=True)
    assert ids.dtype == np.uint32 and spans.shape == (len(ids), 2) and len(starts) == len(texts) + 1
    for i, (row_ids, row_spans) in enumerate(rows):
        assert ids[starts[i]:starts[i + 1]].tolist() == row_ids
        assert [tuple(s) for s in spans[starts[i]:starts[i + 1]].tolist()] == row_spans
    assert rows == [tok.encode_with_spans(t, byte_offsets=True) for t in texts]


@needs_shared
def test_compositions_of_two_starters_keep_the_ids():
    """Unicode 16.0's compositions of two starters (Gurung Khema, Kirat Rai, Tulu-Tigalari) fall
    outside the per-stretch alignment: the composed stretch spans what it came from."""
    tok = ours("qwen3")
    for text in ["a\U0001138B\U000113C5 b", "x\U00016D63\U00016D67\U00016D67y", "e\u0301\U0001611E\U0001611E\U0001611F"]:
        ids, spans = tok.encode_with_spans(text)
        assert ids == tok.encode_ordinary(text)
        assert spans[0][0] == 0 and spans[-1][1] == len(text)
        assert all(s < e for s, e in spans) and spans == sorted(spans)


CONFIG_MODELS = [n for n in NAMES if (SHARED_TOKENIZERS / f"{n}.config.json").is_file()]


@needs_shared
@pytest.mark.parametrize("name", CONFIG_MODELS)
def test_auto_tokenizer_offsets_on_random_text_with_special_tokens(name):
    """AutoTokenizer's return_offsets_mapping against transformers' on random text with the
    model's own special tokens in it, with the post-processor's ids and padding."""
    from test_auto_tokenizer import pair
    from transformers_oracle import plain

    ours, theirs = pair(name)
    specials = [t for t in (ours.bos_token, ours.eos_token, ours.pad_token) if t]
    rng = random.Random(5)
    texts = []
    for t in random_texts(60, seed=13):
        cut = rng.randint(0, len(t))
        texts.append(t[:cut] + rng.choice(specials or [""]) + t[cut:])
    for text in texts:
        assert plain(ours(text, return_offsets_mapping=True)) == plain(theirs(text, return_offsets_mapping=True)), text
    got = ours(texts[:16], return_offsets_mapping=True, padding=True)
    assert plain(got) == plain(theirs(texts[:16], return_offsets_mapping=True, padding=True))


@needs_shared
def test_threads_running_while_a_batch_waits_see_only_whole_rows():
    """A big batch makes its rows while it still encodes and lets other threads run while it
    waits: they may walk every object the collector knows, and find no list half made."""
    tok = ours("llama3")
    texts = random_texts(4000, seed=14)
    want = [tok.encode_with_spans(t) for t in texts]
    stop = threading.Event()

    def walk_objects():
        while not stop.is_set():
            for o in gc.get_objects():
                if type(o) is list:
                    for _ in o:
                        pass

    walker = threading.Thread(target=walk_objects)
    walker.start()
    try:
        for _ in range(5):
            assert tok.encode_with_spans_batch(texts) == want
    finally:
        stop.set()
        walker.join()


@needs_shared
def test_shared_span_tuples_are_kept_for_the_process():
    """The tuple of a short span is kept for the life of the process and shared by every
    token, text, batch and Tokenizer that has it. It holds a reserve of references that
    results draw on uncounted: making a result leaves its count as it was, and freeing one
    lowers it by the tokens that held it."""
    path = str(SHARED_TOKENIZERS / "gpt4o.json")
    tok = velkorin.Tokenizer(path)
    texts = random_texts(3000, seed=15)
    small = texts[:20]
    _, spans = tok.encode_with_spans(texts[0])
    pair = spans[0]
    base = sys.getrefcount(pair)
    assert base > 2**59
    for run in (lambda: tok.encode_with_spans_batch(texts), lambda: tok.encode_with_spans_batch(small),
                lambda: [tok.encode_with_spans(t) for t in small],
                lambda: velkorin.Tokenizer(path).encode_with_spans_batch(small)):
        rows = run()
        held = sum(s is pair for _, row in rows for s in row)
        assert held > 1
        assert sys.getrefcount(pair) == base
        del rows
        assert sys.getrefcount(pair) == base - held
        base -= held
