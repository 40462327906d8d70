"""Conformance: encode_ordinary gives exactly the ids of the tokenizers library.

For every model in ../shared/tokenizers and every text of ../shared/corpus the
ids must equal tokenizers.Tokenizer.from_file(path).encode(text,
add_special_tokens=False).ids. A text holding the content of one of the
model's added tokens is split by the library at that token, which ordinary
encoding does not do; such a text is left out, and the stretches between
those contents are compared instead. For the two OpenAI models the ids also
equal tiktoken's, built offline from the rank files. Random mixed-script text
from hypothesis is held against the same oracle.

The oracle is slow on large texts, so its ids are computed once per session
(with the library's own batch threads) and kept as compact arrays.
"""

from __future__ import annotations

import array
import functools
import json
import os
import re
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SHARED = ROOT.parent / "shared"
TOKENIZERS_DIR = SHARED / "tokenizers"
CORPUS_DIR = SHARED / "corpus"
TIKTOKEN_DIR = SHARED / "tiktoken"

MODEL_PATHS = sorted(
    p for p in TOKENIZERS_DIR.glob("*.json") if not p.name.endswith(".config.json")
) if TOKENIZERS_DIR.is_dir() else []
MODEL_IDS = [p.stem for p in MODEL_PATHS]

# From the model cards: which merge tables are monotonic. The mergers choose
# their algorithm by it, so the parity tests care; the tests below also check
# non-monotonic models, where every mode must fall back to the canonical merger.
MONOTONIC = {"gpt35turbo", "gpt4o", "qwen3", "deepseek_v3"}

needs_shared = pytest.mark.skipif(
    not MODEL_PATHS or not CORPUS_DIR.is_dir(), reason="../shared (tokenizers and corpus) is absent"
)

hf = pytest.importorskip("tokenizers", reason="the tokenizers library (test extra) is not installed")


def load_oracle(path: Path):
    """The library's tokenizer for a file. The 1.x bindings compile the loaded
    description into an encoder first; 0.x encodes with the loaded object."""
    tok = hf.Tokenizer.from_file(str(path))
    return tok if hasattr(tok, "encode") else tok.compile()

import velkorin  # noqa: E402  (after the oracle checks, so a skip reads clearly)


# --------------------------------------------------------------------------
# texts


def _read(path: Path) -> str:
    # newline="" keeps CR and LF exactly as the file has them
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


@functools.cache
def corpus_texts() -> tuple[tuple[str, str, str], ...]:
    """(group, name, text) for every corpus text; empty when ../shared is absent."""
    out: list[tuple[str, str, str]] = []
    if not CORPUS_DIR.is_dir():
        return ()
    for p in sorted((CORPUS_DIR / "udhr").glob("*.txt")):
        out.append(("udhr", f"udhr/{p.name}", _read(p)))
    brown = _read(CORPUS_DIR / "english" / "brown.txt")
    for i, para in enumerate(brown.split("\n\n")):
        if para:
            out.append(("brown-paragraphs", f"brown.txt paragraph {i}", para))
    out.append(("brown-whole", "brown.txt", brown))
    for p in sorted((CORPUS_DIR / "code").iterdir()):
        out.append(("code", f"code/{p.name}", _read(p)))
    for p in sorted((CORPUS_DIR / "cjk").glob("*.txt")):
        out.append(("cjk", f"cjk/{p.name}", _read(p)))
    return tuple(out)


GROUPS = ("udhr", "brown-paragraphs", "brown-whole", "code", "cjk")


# --------------------------------------------------------------------------
# models and the oracle


@dataclass
class Model:
    name: str
    path: Path
    ours: "velkorin.Tokenizer"
    oracle: object  # the library's tokenizer (0.x) or compiled encoder (1.x)
    added: tuple[str, ...]
    added_re: re.Pattern | None

    def contains_added(self, text: str) -> bool:
        return self.added_re is not None and self.added_re.search(text) is not None

    def gaps(self, text: str) -> list[str]:
        """The non-empty stretches of text between contents of added tokens."""
        if self.added_re is None:
            return [text] if text else []
        return [g for g in self.added_re.split(text) if g]

    def oracle_ids(self, texts: list[str]) -> list[array.array]:
        out: list[array.array] = []
        # Batches of bounded size: the library's encodings carry strings and
        # offsets per token and would otherwise hold gigabytes at once.
        batch: list[str] = []
        size = 0
        for t in texts:
            batch.append(t)
            size += len(t)
            if size > 4_000_000:
                out.extend(array.array("I", e.ids) for e in self.oracle.encode_batch(batch, add_special_tokens=False))
                batch, size = [], 0
        if batch:
            out.extend(array.array("I", e.ids) for e in self.oracle.encode_batch(batch, add_special_tokens=False))
        return out


@functools.cache
def load_model(name: str) -> Model:
    path = TOKENIZERS_DIR / f"{name}.json"
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    added = tuple(sorted({a["content"] for a in doc.get("added_tokens") or [] if a["content"]}, key=lambda s: (-len(s), s)))
    added_re = re.compile("|".join(map(re.escape, added))) if added else None
    return Model(name, path, velkorin.Tokenizer(str(path)), load_oracle(path), added, added_re)


@dataclass
class Expected:
    """The comparable texts of one model and the oracle's ids for each."""
    names: list[str]
    groups: list[str]
    texts: list[str]
    ids: list[array.array]
    left_out: int  # corpus texts holding an added token's content


@functools.cache
def expected_for(name: str) -> Expected:
    model = load_model(name)
    names, groups, texts = [], [], []
    left_out = 0
    for group, text_name, text in corpus_texts():
        if model.contains_added(text):
            left_out += 1
            # Compared piecewise: each stretch between added tokens is a text
            # in its own right.
            for k, gap in enumerate(model.gaps(text)):
                names.append(f"{text_name} [gap {k}]")
                groups.append(group + "-gaps")
                texts.append(gap)
        else:
            names.append(text_name)
            groups.append(group)
            texts.append(text)
    return Expected(names, groups, texts, model.oracle_ids(texts), left_out)


def describe_mismatch(model: Model, name: str, text: str, got, want) -> str:
    got, want = list(got), list(want)
    i = next((k for k, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    lo = max(0, i - 3)

    def toks(ids):
        return [(t, model.oracle.id_to_token(t)) for t in ids[lo : i + 5]]

    prefix_bytes = len(model.ours.decode(want[:lo]).encode("utf-8")) if lo else 0
    around = text.encode("utf-8")[max(0, prefix_bytes - 20) : prefix_bytes + 60].decode("utf-8", "replace")
    return (
        f"{model.name} / {name}: {len(got)} ids, oracle {len(want)}; first difference at {i}\n"
        f"    text near it: {around!r}\n"
        f"    ours:   {toks(got)}\n"
        f"    oracle: {toks(want)}"
    )


def compare_all(model: Model, names, texts, expected, encode) -> tuple[int, list[str]]:
    tokens = 0
    mismatches: list[str] = []
    for name, text, want in zip(names, texts, expected):
        got = array.array("I", encode(text))
        tokens += len(want)
        if got != want:
            mismatches.append(describe_mismatch(model, name, text, got, want))
    return tokens, mismatches


# --------------------------------------------------------------------------
# corpus against the tokenizers library


@needs_shared
@pytest.mark.parametrize("name", MODEL_IDS)
def test_corpus_matches_tokenizers(name):
    model = load_model(name)
    exp = expected_for(name)
    tokens, mismatches = compare_all(model, exp.names, exp.texts, exp.ids, model.ours.encode_ordinary)
    per_group = {g: exp.groups.count(g) for g in dict.fromkeys(exp.groups)}
    print(
        f"\n{name}: {len(exp.texts)} texts {per_group}, {exp.left_out} corpus texts with added-token "
        f"content compared by gaps, {tokens} tokens, {len(mismatches)} mismatches"
    )
    assert not mismatches, f"{len(mismatches)} of {len(exp.texts)} texts differ:\n" + "\n".join(mismatches[:10])


@needs_shared
@pytest.mark.parametrize("name", MODEL_IDS)
def test_every_corpus_group_is_compared(name):
    # Guards the exclusion rule: it must not quietly drop a whole group.
    exp = expected_for(name)
    for g in GROUPS:
        assert any(x.startswith(g) for x in exp.groups), f"{name}: nothing of {g} compared"


# Texts that sit on the rules' edges: empty and space-only texts, marker
# handling (a literal marker, runs of spaces, the one merge of gemma3 that
# joins across a space: «>» + «▁</»), contractions in every case, digit
# groups, CR/LF mixtures, normalization, scripts side by side.
EDGE_TEXTS = [
    "", " ", "  ", "   ", "\n", "\t", "a", " a", "a ", "  a  ", "hello world", "hello  world", " hello",
    "\u2581hello", "\u2581\u2581", "\u2581 \u2581", "hello\u2581world", "> </", "a> </b", "x>  </", "> </ > </",
    "don't", "DON'T", "I'LL", "it's", "She'd've", "'s", " 's", "''s", "\u2019s",
    "12345", "1 2 3", "1234567", "３４５６", "٣٤٥٦٧", "x1y22z333w4444", "3.14159", "1,000,000",
    "a\r\nb", "\r\n\r\n", " \n ", "\n\n\n", "\t\tx", "x \t\n y", "a  \n b", "end   ",
    "e\u0301", "caf\u00e9", "\ufb01", "a\u0301\u0323", "\u1100\u1161",
    "😀 😀", "👨\u200d👩\u200d👧", "中文 text 日本語テキスト", "한국어 텍스트", "Ǆǅǆ", "İstanbul", "ΑΒΓ αβγ",
    "(x) => {return x*2;}", "<html><body>hi</body></html>", "ǅungla Dzungla", "ABCdef GHIjkl'S",
]


@needs_shared
@pytest.mark.parametrize("name", MODEL_IDS)
def test_edge_texts_match_tokenizers(name):
    model = load_model(name)
    bad = []
    for text in EDGE_TEXTS:
        for gap in model.gaps(text) if text else [text]:
            want = model.oracle.encode(gap, add_special_tokens=False).ids
            got = model.ours.encode_ordinary(gap)
            if got != want:
                bad.append(describe_mismatch(model, repr(gap), gap, got, want))
    assert not bad, "\n".join(bad)


# A Metaspace pre-tokenizer (none of the shared files has one) makes every
# marker the start of a word: «hello  world» is «▁hello» «▁» «▁world», unlike
# a normalizer-made marker, where the whole text is one word. Checked on the
# llama2 vocabulary with its normalizer replaced by that pre-tokenizer, as
# later SentencePiece conversions write it.
@needs_shared
@pytest.mark.parametrize("scheme, split", [("always", None), ("first", True)])
def test_metaspace_pretokenizer_matches_tokenizers(tmp_path, scheme, split):
    with open(TOKENIZERS_DIR / "llama2.json", encoding="utf-8") as f:
        doc = json.load(f)
    doc["normalizer"] = None
    doc["pre_tokenizer"] = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": scheme}
    if split is not None:
        doc["pre_tokenizer"]["split"] = split
    path = tmp_path / "metaspace.json"
    path.write_text(json.dumps(doc), encoding="utf-8")
    ours, oracle = velkorin.Tokenizer(str(path)), load_oracle(path)
    texts = EDGE_TEXTS + ["a   b    c", "trailing  ", "x \u2581 y", "\u2581\u2581a  \u2581 b"]
    texts += [t for g, _, t in corpus_texts() if g == "brown-paragraphs"][:400]
    bad = [t for t in texts if ours.encode_ordinary(t) != oracle.encode(t, add_special_tokens=False).ids]
    assert not bad, f"{len(bad)} texts differ, first {bad[:5]!r}"
    # Without the prefix the first word stays unmarked; the rest is as before.
    assert ours.encode_ordinary_no_prefix("hello world") == (
        ours.encode_ordinary_no_prefix("hello") + oracle.encode(" world", add_special_tokens=False).ids
    )
    assert ours.encode_ordinary_no_prefix("hello") != ours.encode_ordinary("hello")


# --------------------------------------------------------------------------
# the two OpenAI models against tiktoken

TIKTOKEN_ENCODINGS = {
    "gpt4o": (
        "o200k_base",
        r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
        {"<|endoftext|>": 199999, "<|endofprompt|>": 200018},
    ),
    "gpt35turbo": (
        "cl100k_base",
        r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
        {
            "<|endoftext|>": 100257,
            "<|fim_prefix|>": 100258,
            "<|fim_middle|>": 100259,
            "<|fim_suffix|>": 100260,
            "<|endofprompt|>": 100276,
        },
    ),
}


@functools.cache
def tiktoken_encoding(encoding: str):
    tiktoken = pytest.importorskip("tiktoken", reason="tiktoken (test extra) is not installed")
    import tiktoken.load

    for model, (enc_name, pattern, specials) in TIKTOKEN_ENCODINGS.items():
        if enc_name == encoding:
            ranks = tiktoken.load.load_tiktoken_bpe(str(TIKTOKEN_DIR / f"{encoding}.tiktoken"))
            return tiktoken.Encoding(encoding, pat_str=pattern, mergeable_ranks=ranks, special_tokens=specials)
    raise KeyError(encoding)


@needs_shared
@pytest.mark.skipif(not TIKTOKEN_DIR.is_dir(), reason="../shared/tiktoken is absent")
@pytest.mark.parametrize("name", sorted(TIKTOKEN_ENCODINGS))
def test_corpus_matches_tiktoken(name):
    model = load_model(name)
    enc = tiktoken_encoding(TIKTOKEN_ENCODINGS[name][0])
    # encode_ordinary on both sides ignores special tokens, so every corpus
    # text is comparable here, added-token content or not.
    items = corpus_texts()
    texts = [t for _, _, t in items]
    want = [array.array("I", ids) for ids in enc.encode_ordinary_batch(texts, num_threads=8)]
    tokens, mismatches = compare_all(model, [n for _, n, _ in items], texts, want, model.ours.encode_ordinary)
    print(f"\n{name} vs tiktoken {TIKTOKEN_ENCODINGS[name][0]}: {len(texts)} texts, {tokens} tokens, {len(mismatches)} mismatches")
    assert not mismatches, "\n".join(mismatches[:10])


# --------------------------------------------------------------------------
# random mixed-script text

from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402


def _chars(*ranges: tuple[int, int]) -> list[str]:
    return [chr(c) for lo, hi in ranges for c in range(lo, hi + 1)]


SCRIPTS = {
    "latin": _chars((0x41, 0x5A), (0x61, 0x7A)) + list("éèêëàâäôöùûüçñßøåæÉÈÀÇÑØÅÆ") + ["ǅ", "ǈ", "ſ", "ﬁ"],
    "cyrillic": _chars((0x410, 0x44F)) + ["ё", "Ё", "і", "ї"],
    "greek": _chars((0x391, 0x3A9), (0x3B1, 0x3C9)) + ["ά", "ώ", "ϊ"],
    "arabic": _chars((0x621, 0x64A)) + ["\u064b", "\u0650", "\u0651"],
    "hebrew": _chars((0x5D0, 0x5EA)) + ["\u05b7", "\u05bc"],
    "devanagari": _chars((0x905, 0x939)) + ["\u093e", "\u093f", "\u094d", "\u0902", "\u093c"],
    "thai": _chars((0xE01, 0xE2E)) + ["\u0e31", "\u0e34", "\u0e48"],
    "han": _chars((0x4E00, 0x4E80), (0x9F90, 0x9FA5)) + ["\u9fa6", "\u3400", "\U00020000", "々"],
    "kana": _chars((0x3041, 0x3096), (0x30A1, 0x30FA)) + ["ー", "\u3099", "\u309a", "ｶ", "ﾞ"],
    "hangul": _chars((0xAC00, 0xAC40)) + ["\u1100", "\u1161", "\u11a8", "ㄱ"],
    "marks": _chars((0x300, 0x36F)) + ["\u20dd", "\ufe0f", "\u200d", "\u0488"],
    "digits": list("0123456789") + ["٣", "٤", "۵", "०", "१", "０", "９", "²", "³", "½", "Ⅻ", "①", "𝟙"],
    "punct": list("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~") + list("«»“”‘’—–…¿¡、。・「」《》，！？") + ["▁", "\u00ad", "€", "¥", "©"],
    "spaces": [" ", " ", " ", "  ", "\t", "\u00a0", "\u3000", "\u2009", "\u200b", "\u2028", "\x0b", "\x0c", "\x85"],
    "newlines": ["\n", "\r\n", "\r", "\n\n", " \n", "\n "],
    "emoji": ["😀", "👍🏽", "👨\u200d👩\u200d👧", "🇫🇷", "❤️", "🤖", "🧑🏿\u200d💻", "\U0001FAE0", "☺"],
    "contractions": ["'s", "'t", "'re", "'ve", "'m", "'ll", "'d", "'S", "'LL", "'Re", "n't", "’s"],
    "markup": ["<", ">", "</", "/>", "> </", "> <", "<b>", "</b>", "=\"", "\";", "){", "};", "->", "::"],
    # private use, unassigned, controls (characters new in Unicode 16.0 have
    # tests of their own below)
    "private": ["\ue000", "\U000F0000", "\u0378", "\U000E0080", "\x00", "\x1f", "\x7f"],
}

_word = st.one_of(
    *[
        st.text(alphabet=st.sampled_from(chars), min_size=1, max_size=9)
        for name, chars in SCRIPTS.items()
        if name not in ("spaces", "newlines", "contractions", "emoji", "markup")
    ]
)
_sep = st.one_of(*(st.sampled_from(SCRIPTS[k]) for k in ("spaces", "newlines", "contractions", "emoji", "markup")))
# A longer hunt: VELKORIN_RANDOM_EXAMPLES=20000 pytest -k random_text
RANDOM_EXAMPLES = int(os.environ.get("VELKORIN_RANDOM_EXAMPLES", "250"))
mixed_text = st.lists(st.one_of(_word, _word, _sep), max_size=60).map("".join)


@needs_shared
@pytest.mark.parametrize("name", MODEL_IDS)
@settings(max_examples=RANDOM_EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(text=mixed_text)
def test_random_text_matches_tokenizers(name, text):
    model = load_model(name)
    for gap in model.gaps(text):
        want = model.oracle.encode(gap, add_special_tokens=False).ids
        got = model.ours.encode_ordinary(gap)
        assert got == want, describe_mismatch(model, "random text", gap, got, want)


# Long texts (a few kilobytes and more) remember the pieces they merged;
# repeating random words and mixing their order makes them recur.
@needs_shared
@pytest.mark.parametrize("name", MODEL_IDS)
@settings(
    max_examples=max(10, RANDOM_EXAMPLES // 10),
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.large_base_example, HealthCheck.data_too_large],
)
@given(pool=st.lists(mixed_text, min_size=3, max_size=12), order=st.randoms(use_true_random=False))
def test_long_random_text_matches_tokenizers(name, pool, order):
    words = [w for w in pool if w] or ["x"]
    parts = []
    size = 0
    while size < 6000:
        w = order.choice(words)
        parts.append(w)
        size += len(w.encode("utf-8")) + 1
    text = " ".join(parts)
    model = load_model(name)
    for gap in model.gaps(text):
        want = model.oracle.encode(gap, add_special_tokens=False).ids
        got = model.ours.encode_ordinary(gap)
        assert got == want, describe_mismatch(model, "long random text", gap, got, want)


# --------------------------------------------------------------------------
# the Unicode version of the character classes

# The tokenizers library (since 0.21.2) and tiktoken classify characters by
# Unicode 16.0.0, and so do our tables. Characters assigned in 15.1 and 16.0
# are where an older table cuts differently: U+1C89 is a capital letter, so the
# contraction after it is a piece of its own; U+2EBF0 is a letter, so it joins
# the word before it. Characters of 17.0 are unassigned to all of us.
UNICODE_16_TEXTS = [
    "\u1c89's",  # CYRILLIC CAPITAL LETTER TJE (16.0)
    "x\U0002ebf0's",  # CJK UNIFIED IDEOGRAPH-2EBF0, extension I (15.1)
    "\u1c8a\u1c89's \u1c89\u1c8a",  # small and capital TJE: the cased word rules
    "ab\U0002ebf0\U0002ee5d\u4e00 \U0002ebf0",  # extension I beside a unified ideograph
    "\U00010d40\U00010d41\U00010d42\U00010d43\U00010d44 7\U00010d49",  # Garay digits (16.0)
    "\U0001ccf0\U0001ccf1\U0001ccf2\U0001ccf3's",  # outlined digits (16.0)
    "a\U0001fbef's \U0001fbefx",  # a legacy-computing symbol of 16.0
    "\U00016d43\U00016d63\U00016d70\U00016d71",  # Kirat Rai letters, vowel sign and digits (16.0)
    "a\u0897's \u0897x",  # ARABIC PEPET, a nonspacing mark of 16.0
    "\u0628\u0897\u1c89'S",  # a letter with the new mark, then a capital
    "x\U000323b0's \U000323b0",  # extension J: assigned only in 17.0
]


@needs_shared
@pytest.mark.parametrize("name", MODEL_IDS)
def test_unicode_16_characters_match_tokenizers(name):
    model = load_model(name)
    for text in UNICODE_16_TEXTS:
        assert not model.contains_added(text)
        want = model.oracle.encode(text, add_special_tokens=False).ids
        got = model.ours.encode_ordinary(text)
        assert got == want, describe_mismatch(model, repr(text), text, got, want)


@needs_shared
@pytest.mark.skipif(not TIKTOKEN_DIR.is_dir(), reason="../shared/tiktoken is absent")
@pytest.mark.parametrize("name", sorted(TIKTOKEN_ENCODINGS))
def test_unicode_16_characters_match_tiktoken(name):
    model = load_model(name)
    enc = tiktoken_encoding(TIKTOKEN_ENCODINGS[name][0])
    for text in UNICODE_16_TEXTS:
        want = enc.encode_ordinary(text)
        got = model.ours.encode_ordinary(text)
        assert got == want, describe_mismatch(model, repr(text), text, got, want)


def after(c: str) -> str:
    """The next code point, or c itself before the surrogates."""
    return chr(ord(c) + 1) if ord(c) + 1 != 0xD800 else c


def every_code_point_text() -> str:
    """Every code point up to the end of CJK extension J's block, and plane 14,
    each after a space, before a contraction, between letters, doubled and
    before a digit, and opening a word after a space before itself and before
    the next code point; one line each, so that a difference stays in its line."""
    planes = [range(0x80, 0x33480), range(0xE0000, 0xE1000)]
    chars = (chr(c) for r in planes for c in r if not 0xD800 <= c <= 0xDFFF)
    return "".join(f" {c}'s{c}x{c}{c}1 {c}{c} {c}{after(c)}\n" for c in chars)


def lines_that_differ(text: str, ours, theirs) -> list[str]:
    return [f"U+{ord(ln[1]):04X}" for ln in text.splitlines(keepends=True) if ours(ln) != theirs(ln)]


# One model per splitter family (cl100k, o200k, the CJK pipeline).
@needs_shared
@pytest.mark.parametrize("name", [n for n in ("llama3", "gpt4o", "deepseek_v3") if n in MODEL_IDS])
def test_every_code_point_matches_tokenizers(name):
    model = load_model(name)
    text = every_code_point_text()
    assert not model.contains_added(text)
    theirs = lambda t: model.oracle.encode(t, add_special_tokens=False).ids  # noqa: E731
    if model.ours.encode_ordinary(text) != theirs(text):
        bad = lines_that_differ(text, model.ours.encode_ordinary, theirs)
        pytest.fail(f"{name}: {len(bad)} code points split differently, first {bad[:10]}")


# The metaspace models with byte fallback: every character that the vocabulary
# spells after the marker, opening a word alone, doubled, before the next code
# point and before a contraction, where a word may enter merging as the token of
# the marker and its first character.
@needs_shared
@pytest.mark.parametrize("name", [n for n in ("llama2", "gemma3") if n in MODEL_IDS])
def test_words_opened_by_every_spelled_character_match_tokenizers(name):
    model = load_model(name)
    vocab = json.loads(model.path.read_text(encoding="utf-8"))["model"]["vocab"]
    chars = sorted({t[1] for t in vocab if len(t) == 2 and t[0] == "\u2581" and not 0xD800 <= ord(t[1]) <= 0xDFFF})
    assert len(chars) > 100
    lines = [f" {c} {c}{c} {c}{after(c)} {c}'s" for c in chars]
    lines = [ln for ln in lines if not model.contains_added(ln)]
    assert len(lines) > 100
    theirs = lambda t: model.oracle.encode(t, add_special_tokens=False).ids  # noqa: E731
    bad = [f"U+{ord(ln[1]):04X}" for ln in lines if model.ours.encode_ordinary(ln) != theirs(ln)]
    assert not bad, f"{name}: {len(bad)} characters differ, first {bad[:10]}"


# Patterns the hand-written splitters do not stand for go to PCRE2, whose own
# data is Unicode 14.0; the classes it is given are widened to 16.0. The
# cl100k pattern with its letter run written as a group, a word pattern and
# one of digits and spaces, on llama3's vocabulary.
FALLBACK_PATTERNS = [
    r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?(?:\p{L})+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
    r"""\w+|[^\w\s]+""",
    r""" ?\d+|\s+(?!\S)|\s+|\S""",
]


@needs_shared
@pytest.mark.skipif("llama3" not in MODEL_IDS, reason="llama3.json is absent")
@pytest.mark.parametrize("pattern", FALLBACK_PATTERNS)
def test_every_code_point_through_the_regex_fallback(pattern, tmp_path):
    doc = json.loads((TOKENIZERS_DIR / "llama3.json").read_text(encoding="utf-8"))
    doc["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = pattern
    path = tmp_path / "fallback.json"
    path.write_text(json.dumps(doc))
    ours, oracle = velkorin.Tokenizer(str(path)), load_oracle(path)
    theirs = lambda t: oracle.encode(t, add_special_tokens=False).ids  # noqa: E731
    text = every_code_point_text()
    if ours.encode_ordinary(text) != theirs(text):
        bad = lines_that_differ(text, ours.encode_ordinary, theirs)
        pytest.fail(f"{pattern}: {len(bad)} code points split differently, first {bad[:10]}")


# The GPT-2 family has no shared model file: r50k_base, as tiktoken defines it.
@pytest.mark.skipif(not TIKTOKEN_DIR.is_dir(), reason="../shared/tiktoken is absent")
def test_every_code_point_matches_tiktoken_gpt2(tmp_path):
    tiktoken = pytest.importorskip("tiktoken", reason="tiktoken (test extra) is not installed")
    import tiktoken.load
    from tiktoken_ext import openai_public

    from velkorin import _tiktoken

    rank_file = TIKTOKEN_DIR / "r50k_base.tiktoken"
    encoding = _tiktoken.ENCODINGS["r50k_base"]
    doc = _tiktoken.build_tokenizer_json(_tiktoken.parse_rank_file(rank_file.read_bytes()), encoding["pattern"], {})
    (tmp_path / "r50k_base.json").write_text(json.dumps(doc))
    ours = velkorin.Tokenizer(str(tmp_path / "r50k_base.json"))
    ranks = tiktoken.load.load_tiktoken_bpe(str(rank_file))
    enc = tiktoken.Encoding("r50k_base", pat_str=openai_public.r50k_pat_str, mergeable_ranks=ranks, special_tokens={})
    text = every_code_point_text()
    if ours.encode_ordinary(text) != enc.encode_ordinary(text):
        bad = lines_that_differ(text, ours.encode_ordinary, enc.encode_ordinary)
        pytest.fail(f"r50k_base: {len(bad)} code points split differently, first {bad[:10]}")
