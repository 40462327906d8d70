"""Decode against the tokenizers library, round trips, the merge modes on long
pieces, and the inputs that would be quadratic for a naive merger."""

from __future__ import annotations

import array
import random
import re
import unicodedata

import pytest

from test_conformance import (
    CORPUS_DIR,
    MODEL_IDS,
    corpus_texts,
    describe_mismatch,
    expected_for,
    load_model,
    needs_shared,
)

BYTE_FALLBACK = {"llama2", "gemma3"}
MARKER = "\u2581"


def lossless(name: str, text: str) -> bool:
    """Whether the model's pipeline keeps every character of text."""
    if name in BYTE_FALLBACK:
        return MARKER not in text  # a marker of the text comes back as a space
    if name == "qwen3":
        return unicodedata.is_normalized("NFC", text)
    return True


@needs_shared
@pytest.mark.parametrize("name", MODEL_IDS)
def test_decode_inverts_encode(name):
    model = load_model(name)
    checked = 0
    for _, text_name, text in corpus_texts():
        if not lossless(name, text):
            continue
        checked += 1
        back = model.ours.decode(model.ours.encode_ordinary(text))
        assert back == text, f"{name} / {text_name}: round trip differs"
    assert checked > 500


@needs_shared
@pytest.mark.parametrize("name", MODEL_IDS)
def test_decode_matches_tokenizers(name):
    # Every model here decodes with ByteLevel or with Replace, ByteFallback,
    # Fuse (and Strip): the library's decoder does what the decode table and
    # the leading-space edit do, for ids of whole texts.
    model = load_model(name)
    exp = expected_for(name)
    bad = []
    for text_name, ids in zip(exp.names, exp.ids):
        ids = ids.tolist()
        want = model.oracle.decode(ids, skip_special_tokens=False)
        if model.ours.decode(ids) != want:
            bad.append(text_name)
    assert not bad, f"{len(bad)} decodes differ, first {bad[:5]}"


@needs_shared
@pytest.mark.parametrize("name", MODEL_IDS)
def test_decode_of_cut_and_random_ids_matches_tokenizers(name):
    # Cuts inside characters and random ids produce plenty of invalid UTF-8:
    # byte-level decoding replaces maximal subparts, the byte-fallback
    # decoder one U+FFFD per byte token of a run that is no text, as the
    # library does.
    model = load_model(name)
    rng = random.Random(1234)
    exp = expected_for(name)
    sequences = []
    for ids in exp.ids[:600]:
        ids = ids.tolist()
        for _ in range(3):
            a = rng.randrange(len(ids) + 1)
            b = rng.randrange(a, len(ids) + 1)
            sequences.append(ids[a:b])
    added_ids = {model.oracle.token_to_id(c) for c in model.added}
    ordinary = [i for i in range(len(model.ours)) if i not in added_ids and model.oracle.id_to_token(i) is not None]
    for _ in range(3000):
        sequences.append([rng.choice(ordinary) for _ in range(rng.randrange(1, 12))])
    for ids in sequences:
        assert model.ours.decode(ids) == model.oracle.decode(ids, skip_special_tokens=False), ids


@needs_shared
@pytest.mark.parametrize("name", MODEL_IDS)
def test_decode_of_added_tokens_matches_tokenizers(name):
    # Added tokens decode to their content, alone and between ordinary ids
    # (for llama2 the leading space of the whole result is stripped once).
    model = load_model(name)
    hello = model.ours.encode_ordinary(" Hello")
    for content in model.added[:400]:
        i = model.oracle.token_to_id(content)
        for ids in ([i], hello + [i] + hello, [i, i]):
            assert model.ours.decode(ids) == model.oracle.decode(ids, skip_special_tokens=False), (content, ids)


# --------------------------------------------------------------------------
# long pieces: the three merge modes, and the oracle


def _minified(name: str) -> str:
    code = (CORPUS_DIR / "code" / name).read_text(encoding="utf-8")
    return re.sub(r"\s+", "", code)[:40_000]


def long_piece_texts() -> list[tuple[str, str]]:
    texts = [
        ("letters", "a" * 5000),
        ("two letters", "ab" * 3000),
        ("capitalised run", "The" + "quick" * 800),
        ("cyrillic", "абвгдеж" * 500),
        ("arabic", "بسمالله" * 400),
        ("han", "一二三四五六七八九十" * 300),
        ("kana", "ひらがなカタカナ" * 300),
        ("hangul", "한국어텍스트" * 400),
        ("letters with marks", "e\u0301" * 2000),
        ("spaces", " " * 5000),
        ("tabs and newlines", "\t" * 2000 + "\n" * 300 + " " * 700),
        ("space newline", " \n" * 1500),
        ("digits", "1234567890" * 500),
        ("arabic-indic digits", "٠١٢٣٤٥٦٧٨٩" * 300),
        ("punctuation", "=+-*/<>!?" * 600),
        ("emoji", "😀👍🏽🇫🇷" * 500),
    ]
    if CORPUS_DIR.is_dir():
        texts += [("minified python", _minified("python_sample.py")), ("minified c++", _minified("cpp_sample.h"))]
    return texts


@needs_shared
@pytest.mark.parametrize("name", MODEL_IDS)
def test_merge_modes_agree_on_long_pieces(name):
    # On a monotonic table the scan and stream mergers must both give the
    # canonical result; on the others every mode falls back to the canonical
    # merger. Either way the three methods and the oracle agree.
    model = load_model(name)
    for label, text in long_piece_texts():
        for gap in model.gaps(text):
            auto = model.ours.encode_ordinary(gap)
            assert model.ours._encode_ordinary_scan(gap) == auto, f"{name} / {label}: scan differs"
            assert model.ours._encode_ordinary_stream(gap) == auto, f"{name} / {label}: stream differs"
            want = model.oracle.encode(gap, add_special_tokens=False).ids
            assert auto == want, describe_mismatch(model, label, gap, auto, want)


@needs_shared
@pytest.mark.parametrize("name", MODEL_IDS)
@pytest.mark.parametrize(
    "label, text",
    [("a x 1,000,000", "a" * 1_000_000), ("1 MB of digits", "7" * 1_000_000), ("1 MB of spaces", " " * 1_000_000)],
    ids=["letters", "digits", "spaces"],
)
def test_megabyte_runs(name, label, text):
    # Linear mergers make these finish at all; the ids must still be the
    # oracle's, and the parity methods must agree.
    model = load_model(name)
    got = model.ours.encode_ordinary(text)
    want = model.oracle.encode(text, add_special_tokens=False).ids
    assert array.array("I", got) == array.array("I", want), describe_mismatch(model, label, text, got, want)
    assert model.ours._encode_ordinary_scan(text) == got
    assert model.ours._encode_ordinary_stream(text) == got
    assert model.ours.count_tokens(text) == len(got)
    assert model.ours.decode(got) == text
