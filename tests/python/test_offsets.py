"""encode_with_offsets: the byte span of every token in the caller's text.

On the real byte-level models with monotonic merge tables, over the shared
corpus, the ids equal encode_ordinary's and each token's own bytes (read from
the model's vocabulary, not from velkorin) equal the text's bytes in its span,
the spans tiling the text. The refusals are checked on small models written
here and on the real non-monotonic one."""

from __future__ import annotations

import json
import unicodedata
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velkorin import Tokenizer
from conftest import SHARED, SHARED_TOKENIZERS, byte_alphabet, byte_level_document

CORPUS = SHARED / "corpus"
BYTE_LEVEL_MONOTONIC = ["gpt4o", "gpt35turbo", "qwen3", "deepseek_v3", "zoo/qwen25"]

NOT_BYTE_LEVEL = (
    "encode_with_offsets is only available for ByteLevel models (byte_fallback/SentencePiece transform "
    "the text, so offsets wouldn't map to the original)"
)
NOT_NORMALIZED = (
    "encode_with_offsets: input is not already normalized and this model applies a Unicode normalizer; "
    "byte offsets into the original text are undefined (normalize the text first)"
)
NOT_MONOTONIC = (
    "encode_with_offsets: this model's merge table is non-monotonic and requires the canonical merger, "
    "which the offset path does not implement; offsets would not match encode() (encode/decode are "
    "unaffected)"
)


def corpus_texts() -> list[str]:
    texts = []
    brown = CORPUS / "english" / "brown.txt"
    if brown.is_file():
        texts += [p for p in brown.read_text(encoding="utf-8")[:200_000].split("\n\n") if p.strip()]
    for sub, limit in (("udhr", 60), ("cjk", 20), ("code", 2)):
        for f in sorted((CORPUS / sub).glob("*"))[:limit]:
            texts.append(f.read_text(encoding="utf-8")[:20_000])
    return texts


def token_bytes_of(path: Path) -> dict[int, bytes]:
    """Every vocabulary entry's bytes, through the byte-level alphabet."""
    doc = json.loads(path.read_text(encoding="utf-8"))
    back = {ch: b for b, ch in byte_alphabet().items()}
    return {i: bytes(back[c] for c in tok) for tok, i in doc["model"]["vocab"].items() if all(c in back for c in tok)}


def check_spans(text: str, ids, spans, vocab_bytes):
    data = text.encode("utf-8")
    assert len(ids) == len(spans)
    pos = 0
    for i, (start, end) in zip(ids, spans):
        assert start == pos and start < end, (start, end)  # adjacent, none empty
        assert vocab_bytes[i] == data[start:end]
        pos = end
    assert pos == len(data)  # every byte has a token in these models


@pytest.mark.parametrize("name", BYTE_LEVEL_MONOTONIC)
def test_real_models_on_corpus(name):
    path = SHARED_TOKENIZERS / f"{name}.json"
    if not path.is_file() or not CORPUS.is_dir():
        pytest.skip("../shared tokenizers and corpus are absent")
    tok = Tokenizer(str(path))
    vocab_bytes = token_bytes_of(path)
    for text in corpus_texts():
        text = unicodedata.normalize("NFC", text)  # qwen's normalizer accepts only normal text
        ids, spans = tok.encode_with_offsets(text)
        assert ids == tok.encode_ordinary(text)
        check_spans(text, ids, spans, vocab_bytes)


mixed_text = st.lists(
    st.sampled_from(list("abc XYZ\t\n\r12345'.,!?") + ["é", "ß", "你", "好", "ア", "😀", "\u0301", "  ", "ـ"]),
    max_size=60,
).map("".join)


@settings(max_examples=300, deadline=None)
@given(text=mixed_text)
def test_random_text_against_ordinary_encode(text):
    path = SHARED_TOKENIZERS / "gpt4o.json"
    if not path.is_file():
        pytest.skip("../shared/tokenizers is absent")
    tok, vocab_bytes = _cached(path)
    ids, spans = tok.encode_with_offsets(text)
    assert ids == tok.encode_ordinary(text)
    check_spans(text, ids, spans, vocab_bytes)


_models: dict = {}


def _cached(path):
    if path not in _models:
        _models[path] = (Tokenizer(str(path)), token_bytes_of(path))
    return _models[path]


def test_small_model_spans_and_edges(write_tokenizer_json):
    # "é" is one token of two bytes; "ab" merges; "c" stays a byte.
    tok = Tokenizer(write_tokenizer_json(byte_level_document([(b"\xc3", b"\xa9"), (b"a", b"b")])))
    assert tok.encode_with_offsets("") == ([], [])
    assert tok.encode_with_offsets("é") == ([256], [(0, 2)])
    ids, spans = tok.encode_with_offsets("abc é")
    assert ids == tok.encode_ordinary("abc é") == [257, ord("c"), ord(" "), 256]
    assert spans == [(0, 2), (2, 3), (3, 4), (4, 6)]
    with pytest.raises(TypeError, match="argument 'text': 'int' object is not an instance of 'str'"):
        tok.encode_with_offsets(5)


def test_bytes_without_a_token_are_covered_by_no_span(write_tokenizer_json):
    doc = byte_level_document([(b"a", b"b")])
    alphabet = byte_alphabet()
    del doc["model"]["vocab"][alphabet[ord("x")]]
    tok = Tokenizer(write_tokenizer_json(doc))
    # A skipped byte between two tokens lets them merge: the merged span covers it.
    for text, spans in (("xab ab", [(1, 3), (3, 4), (4, 6)]), ("axb", [(0, 3)]), ("x", [])):
        ids, got = tok.encode_with_offsets(text)
        assert ids == tok.encode_ordinary(text)
        assert got == spans, text


def test_whole_piece_lookup_gives_the_piece_span(write_tokenizer_json):
    # With ignore_merges a vocabulary entry is taken whole, even one that the
    # merges would never build.
    doc = byte_level_document([(b"a", b"b")], ignore_merges=True)
    alphabet = byte_alphabet()
    doc["model"]["vocab"]["".join(alphabet[b] for b in b"xyz")] = 300
    tok = Tokenizer(write_tokenizer_json(doc))
    assert tok.encode_with_offsets("xyz ab") == ([300, ord(" "), 256], [(0, 3), (3, 4), (4, 6)])


def test_refusals(write_tokenizer_json):
    nfc = byte_level_document([(b"\xc3", b"\xa9")])
    nfc["normalizer"] = {"type": "NFC"}
    tok = Tokenizer(write_tokenizer_json(nfc, "nfc.json"))
    assert tok.encode_with_offsets("\u00e9") == ([256], [(0, 2)])
    with pytest.raises(ValueError) as info:
        tok.encode_with_offsets("e\u0301")
    assert str(info.value) == NOT_NORMALIZED

    fallback = {
        "version": "1.0", "added_tokens": [], "normalizer": None, "pre_tokenizer": None,
        "post_processor": None, "decoder": None,
        "model": {"type": "BPE", "byte_fallback": True, "unk_token": None, "fuse_unk": False,
                  "vocab": {"a": 0, "<0x62>": 1}, "merges": []},
    }
    tok = Tokenizer(write_tokenizer_json(fallback, "fallback.json"))
    for text in ("", "a"):
        with pytest.raises(ValueError) as info:
            tok.encode_with_offsets(text)
        assert str(info.value) == NOT_BYTE_LEVEL


def test_non_monotonic_model_refuses():
    path = SHARED_TOKENIZERS / "llama3.json"
    if not path.is_file():
        pytest.skip("../shared/tokenizers is absent")
    tok = Tokenizer(str(path))
    for text in ("", "hello"):
        with pytest.raises(ValueError) as info:
            tok.encode_with_offsets(text)
        assert str(info.value) == NOT_MONOTONIC
