"""Normalization of the characters of Unicode 16.0, against the tokenizers library.

The library normalizes with Unicode 16.0 data. ICU 72, which the stage runs,
carries 15.0: our own 16.0 data is packaged for it, and the compositions of two
starters that 16.0 added (Tulu-Tigalari, Gurung Khema and Kirat Rai vowel
signs) are composed by the stage itself. The model here has only the 256 byte
tokens, so its ids are the bytes of the normalized text: equal ids mean equal
normal forms.
"""

from __future__ import annotations

import itertools
import json

import pytest

from conftest import byte_level_document

hf = pytest.importorskip("tokenizers", reason="the tokenizers library (test extra) is not installed")

import velkorin  # noqa: E402

FORMS = ["NFC", "NFD", "NFKC", "NFKD"]

# Blocks of 16.0 with decompositions or non-zero combining classes: Todhri,
# Garay, Tulu-Tigalari, the Legacy Computing Supplement (outlined letters and
# digits), Gurung Khema, Kirat Rai, Ol Onal; and ARABIC PEPET (U+0897).
BLOCKS = [(0x105C0, 0x105FF), (0x10D40, 0x10D8F), (0x11380, 0x113FF), (0x1CC00, 0x1CEBF),
          (0x16100, 0x1613F), (0x16D40, 0x16D7F), (0x1E5D0, 0x1E5FF), (0x0897, 0x0897)]

# Every character of the compositions added in 16.0, and U+0307, which Todhri
# composes with and which ICU 72 would wrongly join to U+16129.
COMPOSING = [0x0307, 0x105C9, 0x105D2, 0x105DA, 0x105E4, *range(0x11382, 0x11392), *range(0x113B8, 0x113CA),
             *range(0x1611E, 0x1612A), *range(0x16D63, 0x16D6B)]


@pytest.fixture(scope="module")
def normalizers(tmp_path_factory):
    out = {}
    for form in FORMS:
        doc = byte_level_document()
        doc["normalizer"] = {"type": form}
        path = tmp_path_factory.mktemp("norm") / f"{form}.json"
        path.write_text(json.dumps(doc))
        oracle = hf.Tokenizer.from_file(str(path))
        out[form] = (velkorin.Tokenizer(str(path)), oracle if hasattr(oracle, "encode") else oracle.compile())
    return out


def differences(pair, texts):
    ours, oracle = pair
    want = [e.ids for e in oracle.encode_batch(texts, add_special_tokens=False)]
    got = ours.encode_ordinary_batch(texts)
    return [" ".join(f"U+{ord(c):04X}" for c in t) for t, g, w in zip(texts, got, want) if list(g) != list(w)]


@pytest.mark.parametrize("form", FORMS)
def test_characters_of_new_blocks_in_context(normalizers, form):
    chars = [chr(c) for a, b in BLOCKS for c in range(a, b + 1)]
    # alone, after a letter, before marks of classes 230 and 220, and after them
    texts = [t for c in chars for t in (c, "a" + c, c + "\u0301\u0323", "a\u0323" + c, "a\u0301" + c)]
    bad = differences(normalizers[form], texts)
    assert not bad, f"{form}: {len(bad)} of {len(texts)} texts differ, first {bad[:5]}"


# The composing forms: a decomposing one has nothing to compose.
@pytest.mark.parametrize("form", ["NFC", "NFKC"])
def test_every_sequence_of_composing_characters(normalizers, form):
    chars = [chr(c) for c in COMPOSING]
    texts = ["".join(t) for n in (1, 2, 3) for t in itertools.product(chars, repeat=n)]
    bad = differences(normalizers[form], texts)
    assert not bad, f"{form}: {len(bad)} of {len(texts)} texts differ, first {bad[:5]}"
