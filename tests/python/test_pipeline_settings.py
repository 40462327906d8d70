"""Pipeline settings against the tokenizers library: variants of the shared
files, each written by the test with one setting changed, and the published
files of ../shared/tokenizers/zoo.

For every variant the ids of encode_ordinary equal the library's on samples
of the corpus and on random mixed-script text, and decode equals the
library's decode for the ids of whole texts, for cut id lists and for random
ids. A variant the library itself cannot load is not a variant. Settings that
velkorin does not reproduce are refused with a message naming the stage, the
setting and its value.
"""

from __future__ import annotations

import copy
import functools
import json
import random
from collections import Counter
from pathlib import Path

import pytest

from conftest import SHARED, SHARED_TOKENIZERS

hf = pytest.importorskip("tokenizers", reason="the tokenizers library (test extra) is not installed")

import velkorin  # noqa: E402

CORPUS = SHARED / "corpus"
ZOO = SHARED_TOKENIZERS / "zoo"
needs_shared = pytest.mark.skipif(
    not SHARED_TOKENIZERS.is_dir() or not CORPUS.is_dir(), reason="../shared (tokenizers and corpus) is absent"
)
MARKER = "\u2581"


def _read(path: Path) -> str:
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


@functools.cache
def sample_texts() -> tuple[str, ...]:
    """A few dozen corpus texts of every kind, and random mixed-script text."""
    rng = random.Random(14)
    texts: list[str] = []
    udhr = sorted((CORPUS / "udhr").glob("*.txt"))
    for p in rng.sample(udhr, 40):
        texts.append(_read(p)[:1200])
    brown = [p for p in _read(CORPUS / "english" / "brown.txt").split("\n\n") if p.strip()]
    texts += rng.sample(brown, 30)
    for p in sorted((CORPUS / "cjk").glob("*.txt")):
        texts.append(_read(p)[:800])
    code = _read(CORPUS / "code" / "python_sample.py")
    texts += [code[i : i + 1500] for i in (0, 50_000, 200_000)]
    texts += random_texts(rng, 60)
    texts += ["", " ", "  lead", "trail  ", "a  b\t\tc\n\nd", "\u2581x \u2581", "Hello world", " Hello world"]
    return tuple(texts)


ALPHABETS = [
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "àéîõüçñßÀÉÎÕÜÇÑİıŞş",
    "αβγδεζηθλμνξπρσςτφχψωΣΩ",
    "абвгдежзийклмнопрстуфхцчшщъыьэюяЖЯ",
    "ሰላምኣብታትከምሓደ",
    "中文字日本語かなカタカナ한국어",
    "0123456789٠١٢३४५½²",
    "\u0301\u0308\u0323\u064b\u093f",
    " \t\n\r\u00a0\u3000\u2581",
    ".,;:!?'\"()[]{}-_/\\@#$%^&*+=<>|~`",
    "😀🎉👍🏽",
]


def random_texts(rng: random.Random, n: int) -> list[str]:
    out = []
    for _ in range(n):
        pieces = []
        for _ in range(rng.randrange(1, 12)):
            alphabet = rng.choice(ALPHABETS)
            pieces.append("".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 9))))
        out.append(rng.choice(["", " "]).join(pieces))
    return out


def oracle_from(document: dict):
    tok = hf.Tokenizer.from_str(json.dumps(document))
    return tok.compile() if hasattr(tok, "compile") else tok


def write(tmp_path: Path, document: dict, name: str = "variant.json") -> str:
    path = tmp_path / name
    path.write_text(json.dumps(document, ensure_ascii=False), encoding="utf-8")
    return str(path)


def compare_with_oracle(ours, oracle, added: list[str], texts=None) -> None:
    """Ids of every text, decode of whole, cut and random id lists."""
    rng = random.Random(7)
    id_lists = []
    for text in texts if texts is not None else sample_texts():
        if any(a and a in text for a in added):
            continue  # the library cuts at added tokens; ordinary encoding does not
        want = oracle.encode(text, add_special_tokens=False).ids
        got = ours.encode_ordinary(text)
        assert got == want, f"ids differ on {text[:60]!r}"
        id_lists.append(want)
    n = ours.n_vocab
    for ids in id_lists[:80]:
        a = rng.randrange(len(ids) + 1)
        b = rng.randrange(a, len(ids) + 1)
        for cut in (ids, ids[a:b], ids[:a], ids[b:]):
            assert ours.decode(cut) == oracle.decode(cut, skip_special_tokens=False), cut[:20]
    for _ in range(300):
        ids = [rng.randrange(n) for _ in range(rng.randrange(1, 10))]
        if any(oracle.id_to_token(i) is None for i in ids):
            continue
        assert ours.decode(ids) == oracle.decode(ids, skip_special_tokens=False), ids


@functools.cache
def shared_document(name: str) -> dict:
    path = ZOO / f"{name}.json" if (ZOO / f"{name}.json").exists() else SHARED_TOKENIZERS / f"{name}.json"
    return json.loads(path.read_text(encoding="utf-8"))


def variant(name: str, **sections) -> dict:
    doc = copy.deepcopy(shared_document(name))
    for key, value in sections.items():
        if key.startswith("model_"):
            doc["model"][key[len("model_") :]] = value
        else:
            doc[key] = value
    return doc


def added_contents(document: dict) -> list[str]:
    return [t["content"] for t in document.get("added_tokens", [])]


LLAMA3_PATTERN = (
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)


def byte_level(add_prefix_space=False, use_regex=False) -> dict:
    return {"type": "ByteLevel", "add_prefix_space": add_prefix_space, "trim_offsets": True, "use_regex": use_regex}


def split(pattern: str, behavior="Isolated", invert=False, kind="Regex") -> dict:
    return {"type": "Split", "pattern": {kind: pattern}, "behavior": behavior, "invert": invert}


def sequence(*entries) -> dict:
    return {"type": "Sequence", "pretokenizers": list(entries)}


def normalizers(*stages) -> dict:
    return {"type": "Sequence", "normalizers": list(stages)}


def metaspace(**settings) -> dict:
    return {"type": "Metaspace", "replacement": MARKER, **settings}


LLAMA2_DECODER = {
    "type": "Sequence",
    "decoders": [
        {"type": "Replace", "pattern": {"String": MARKER}, "content": " "},
        {"type": "ByteFallback"},
        {"type": "Fuse"},
        {"type": "Strip", "content": " ", "start": 1, "stop": 0},
    ],
}

# (id, shared file, changed sections): byte-level pre-tokenizer settings on
# GPT-NeoX's vocabulary, Metaspace settings, normalizers and decoders on
# llama2's, normalizers and pre-tokenizers of character-level models.
VARIANTS = {
    "bytelevel-prefix-space": ("gptneox", dict(pre_tokenizer=byte_level(True, True), normalizer=None)),
    "bytelevel-without-regex": ("gptneox", dict(pre_tokenizer=byte_level(False, False), normalizer=None)),
    "bytelevel-prefix-space-without-regex": ("gptneox", dict(pre_tokenizer=byte_level(True, False), normalizer=None)),
    "split-merged-with-previous": (
        "gptneox",
        dict(pre_tokenizer=sequence(split(r"\s+", "MergedWithPrevious"), byte_level()), normalizer=None),
    ),
    "split-merged-with-next": (
        "gptneox",
        dict(pre_tokenizer=sequence(split(r"\p{P}", "MergedWithNext"), byte_level()), normalizer=None),
    ),
    "split-contiguous-string": (
        "gptneox",
        dict(pre_tokenizer=sequence(split(" ", "Contiguous", kind="String"), byte_level()), normalizer=None),
    ),
    "split-contiguous-inverted": (
        "gptneox",
        dict(pre_tokenizer=sequence(split(r"\p{L}", "Contiguous", invert=True), byte_level()), normalizer=None),
    ),
    "split-removed": ("gptneox", dict(pre_tokenizer=sequence(split(r"\s", "Removed"), byte_level()), normalizer=None)),
    "split-inverted-isolated": (
        "gptneox",
        dict(pre_tokenizer=sequence(split(r"\w+", "Isolated", invert=True), byte_level()), normalizer=None),
    ),
    "whitespace-digits-punctuation-bytelevel": (
        "gptneox",
        dict(
            pre_tokenizer=sequence(
                {"type": "WhitespaceSplit"},
                {"type": "Digits", "individual_digits": True},
                {"type": "Punctuation", "behavior": "Contiguous"},
                byte_level(),
            ),
            normalizer=None,
        ),
    ),
    "whitespace-then-bytelevel-regex": (
        "gptneox",
        dict(pre_tokenizer=sequence({"type": "Whitespace"}, byte_level(False, True)), normalizer=None),
    ),
    "lowercase-strip-nfkc": (
        "qwen25",
        dict(normalizer=normalizers({"type": "NFKC"}, {"type": "Lowercase"}, {"type": "Strip", "strip_left": True, "strip_right": True})),
    ),
    "strip-accents-replace-regex": (
        "qwen25",
        dict(
            normalizer=normalizers(
                {"type": "NFD"},
                {"type": "StripAccents"},
                {"type": "Replace", "pattern": {"Regex": r"\d+"}, "content": "#"},
                {"type": "NFC"},
            )
        ),
    ),
    "metaspace-split-false": (
        "llama2",
        dict(
            normalizer=None,
            pre_tokenizer=metaspace(prepend_scheme="first", split=False),
            decoder={"type": "Sequence", "decoders": [
                {"type": "Replace", "pattern": {"String": MARKER}, "content": " "},
                {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
        ),
    ),
    "metaspace-decoder": (
        "llama2",
        dict(normalizer=None, pre_tokenizer=metaspace(prepend_scheme="always", split=True),
             decoder={"type": "Sequence", "decoders": [{"type": "ByteFallback"}, metaspace(prepend_scheme="always", split=True)]}),
    ),
    "metaspace-never": (
        "llama2",
        dict(normalizer=None, pre_tokenizer=metaspace(prepend_scheme="never", split=True),
             decoder={"type": "Sequence", "decoders": [{"type": "ByteFallback"}, metaspace(prepend_scheme="never", split=True)]}),
    ),
    "metaspace-legacy-key-beside-scheme": (
        "llama2",
        dict(normalizer=None,
             pre_tokenizer={"type": "Metaspace", "replacement": MARKER, "add_prefix_space": False, "prepend_scheme": "never"},
             decoder={"type": "Metaspace", "replacement": MARKER, "add_prefix_space": False, "prepend_scheme": "never"}),
    ),
    "prepend-alone": ("llama2", dict(normalizer={"type": "Prepend", "prepend": MARKER})),
    "replace-then-nfkc": (
        "llama2",
        dict(normalizer=normalizers({"type": "Replace", "pattern": {"String": " "}, "content": MARKER}, {"type": "NFKC"})),
    ),
    "lowercase-before-marker": (
        "llama2",
        dict(normalizer=normalizers({"type": "Lowercase"}, {"type": "Prepend", "prepend": MARKER},
                                    {"type": "Replace", "pattern": {"String": " "}, "content": MARKER})),
    ),
    "decoder-without-bytefallback": (
        "llama2",
        dict(decoder={"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": MARKER}, "content": " "}, {"type": "Fuse"},
            {"type": "Strip", "content": " ", "start": 1, "stop": 0}]}),
    ),
    "decoder-missing": ("llama2", dict(decoder=None)),
    "decoder-strip-each-token": (
        "llama2",
        dict(decoder={"type": "Sequence", "decoders": [
            {"type": "Strip", "content": MARKER, "start": 1, "stop": 0}, {"type": "ByteFallback"}]}),
    ),
    "decoder-bpe-suffix": ("llama2", dict(decoder={"type": "BPEDecoder", "suffix": "e"})),
    "decoder-wordpiece": ("llama2", dict(decoder={"type": "WordPiece", "prefix": MARKER, "cleanup": True})),
    "gemma-dropout-zero": ("gemma3", dict(model_dropout=0.0)),
    "tigrinya-whitespace-split": ("tigrinya", dict(pre_tokenizer={"type": "WhitespaceSplit"})),
    "tigrinya-fused-unknown": ("tigrinya", dict(model_fuse_unk=True, decoder=None)),
    "afaan-punctuation-digits": (
        "afaan-bpe",
        dict(pre_tokenizer=sequence({"type": "WhitespaceSplit"}, {"type": "Punctuation"}, {"type": "Digits", "individual_digits": False})),
    ),
    "aranizer-metaspace-split-false": (
        "aranizer-sp",
        dict(pre_tokenizer=metaspace(prepend_scheme="first", split=False),
             decoder=metaspace(prepend_scheme="first", split=False)),
    ),
}


@needs_shared
@pytest.mark.parametrize("variant_id", sorted(VARIANTS))
def test_variant_matches_tokenizers(variant_id, tmp_path):
    name, sections = VARIANTS[variant_id]
    doc = variant(name, **sections)
    oracle = oracle_from(doc)
    ours = velkorin.Tokenizer(write(tmp_path, doc))
    compare_with_oracle(ours, oracle, added_contents(doc))


# --------------------------------------------------------------------------
# the zoo

ZOO_FILES = sorted(p.stem for p in ZOO.glob("*.json") if not p.name.endswith(".config.json")) if ZOO.is_dir() else []
# Added tokens that are not special are matched inside ordinary text by the
# library; ordinary encoding leaves them to encode_special.
SPECIAL_AWARE = {"gptneox"}


@needs_shared
@pytest.mark.parametrize("name", ZOO_FILES)
def test_zoo_file_loads_and_matches_tokenizers(name):
    path = ZOO / f"{name}.json"
    ours = velkorin.Tokenizer(str(path))
    oracle = oracle_from(json.loads(path.read_text(encoding="utf-8")))
    doc = shared_document(name)
    added = added_contents(doc)
    if name in SPECIAL_AWARE:
        added = added + [c for c in added if c.strip() == ""]
    compare_with_oracle(ours, oracle, added)


# --------------------------------------------------------------------------
# character-level models with a continuing-subword prefix and an end-of-word
# suffix, trained here on a sample of the corpus


def char_level_document(prefix: str | None, suffix: str | None, n_merges: int = 200) -> dict:
    """A character-level BPE trained greedily on words of the Brown corpus:
    inside a word a character is prefix+c, at its end c+suffix."""
    p, s = prefix or "", suffix or ""
    words = Counter(_read(CORPUS / "english" / "brown.txt")[:80_000].split())

    def symbols(word: str) -> list[str]:
        out = []
        for i, c in enumerate(word):
            t = (p if i else "") + c
            out.append(t + s if i == len(word) - 1 else t)
        return out

    split_words = {w: symbols(w) for w in words}
    vocab = {"<unk>": 0}
    for syms in split_words.values():
        for t in syms:
            vocab.setdefault(t, len(vocab))
    merges = []
    for _ in range(n_merges):
        pairs = Counter()
        for w, syms in split_words.items():
            for a, b in zip(syms, syms[1:]):
                pairs[a, b] += words[w]
        if not pairs:
            break
        (a, b), _ = pairs.most_common(1)[0]
        merged = a + b[len(p) :]
        vocab.setdefault(merged, len(vocab))
        merges.append([a, b])
        for w, syms in split_words.items():
            i, out = 0, []
            while i < len(syms):
                if i + 1 < len(syms) and syms[i] == a and syms[i + 1] == b:
                    out.append(merged)
                    i += 2
                else:
                    out.append(syms[i])
                    i += 1
            split_words[w] = out
    decoder = {"type": "BPEDecoder", "suffix": s} if s else {"type": "WordPiece", "prefix": p, "cleanup": False}
    return {
        "version": "1.0",
        "added_tokens": [{"id": 0, "content": "<unk>", "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True}],
        "normalizer": None,
        "pre_tokenizer": {"type": "Whitespace"},
        "post_processor": None,
        "decoder": decoder,
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": prefix,
                  "end_of_word_suffix": suffix, "fuse_unk": True, "byte_fallback": False, "vocab": vocab,
                  "merges": merges},
    }


@needs_shared
@pytest.mark.parametrize("prefix,suffix", [(None, "</w>"), ("##", None), ("##", "</w>")])
def test_character_level_prefix_and_suffix(prefix, suffix, tmp_path):
    doc = char_level_document(prefix, suffix)
    ours = velkorin.Tokenizer(write(tmp_path, doc))
    compare_with_oracle(ours, oracle_from(doc), ["<unk>"])


# --------------------------------------------------------------------------
# character maps on every code point


def every_code_point(first: int = 0x80, last: int = 0x10FFFF) -> list[str]:
    return [chr(c) for c in range(first, last + 1) if not 0xD800 <= c <= 0xDFFF]


@pytest.mark.parametrize("stage", ["Lowercase", "StripAccents"])
def test_character_map_agrees_on_every_code_point(stage, tmp_path):
    """Each character alone through the stage, read back as the ids of a
    character-level model whose vocabulary holds the first two planes (every
    cased character and every lowercase mapping is there): the stages follow
    the case and mark data of the library, not that of the platform."""
    vocab = {"<unk>": 0, "|": 1}
    for ch in every_code_point(0x20, 0x1FFFF):
        vocab.setdefault(ch, len(vocab))
    doc = {"version": "1.0", "added_tokens": [], "normalizer": {"type": stage}, "pre_tokenizer": None,
           "post_processor": None, "decoder": None,
           "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                     "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "vocab": vocab,
                     "merges": []}}
    ours, oracle = velkorin.Tokenizer(write(tmp_path, doc)), oracle_from(doc)
    chars = every_code_point()
    for start in range(0, len(chars), 65536):
        text = "|".join(chars[start : start + 65536])
        want, got = oracle.encode(text, add_special_tokens=False).ids, ours.encode_ordinary(text)
        if got != want:
            pairs = zip(chars[start:], oracle.decode(want).split("|"), ours.decode(got).split("|"))
            c, a, b = next((c, a, b) for c, a, b in pairs if a != b)
            pytest.fail(f"{stage} of U+{ord(c):04X}: {a!r} by the library, {b!r} by velkorin")


# --------------------------------------------------------------------------
# byte-fallback decoding, exactly


@needs_shared
def test_byte_tokens_that_are_no_text_give_one_replacement_each():
    path = SHARED_TOKENIZERS / "llama2.json"
    ours = velkorin.Tokenizer(str(path))
    oracle = oracle_from(json.loads(path.read_text(encoding="utf-8")))
    e4, b8, ad, ed, x8e = (oracle.token_to_id(f"<0x{x}>") for x in ("E4", "B8", "AD", "ED", "8E"))
    space = oracle.token_to_id(MARKER)
    hello = ours.encode_ordinary("Hello world")
    cases = {
        (e4, b8, ad): "中",
        (e4, b8): "\ufffd\ufffd",  # one per byte token, not one per ill-formed sequence
        (space, ed, x8e): "\ufffd\ufffd",
        (e4, b8, ad, e4): "\ufffd" * 4,  # a run that is no text is replaced whole
        tuple(hello): "Hello world",  # the Strip decoder drops the prepended space
    }
    for ids, want in cases.items():
        assert ours.decode(list(ids)) == want == oracle.decode(list(ids), skip_special_tokens=False)


# --------------------------------------------------------------------------
# refusals: stage, setting and value named


REFUSALS = [
    ("gptneox", dict(model_dropout=0.1),
     'unsupported model setting "dropout" = 0.1: random merges give no fixed ids (null or 0 means none)'),
    ("llama2", dict(model_end_of_word_suffix="</w>"),
     'unsupported model setting "end_of_word_suffix" = "</w>": reproduced only for character-level models, not with '
     "byte_fallback"),
    ("llama2", dict(pre_tokenizer={"type": "Metaspace", "replacement": "_", "prepend_scheme": "always"}),
     'unsupported pre_tokenizer "Metaspace" setting "replacement" = "_": velkorin reproduces only the marker "\u2581"'),
    ("llama2", dict(decoder={"type": "CTC", "pad_token": "<pad>"}),
     'unsupported decoder stage "CTC": not reproduced (velkorin reproduces Replace, Strip, ByteFallback, Fuse, '
     "ByteLevel, Metaspace, BPEDecoder, WordPiece and their Sequence)"),
    ("gptneox", dict(pre_tokenizer={"type": "BertPreTokenizer"}),
     'unsupported pre_tokenizer stage "BertPreTokenizer": not reproduced (velkorin reproduces Split, Digits, '
     "Punctuation, Whitespace, WhitespaceSplit, CharDelimiterSplit, ByteLevel, Metaspace and their Sequence)"),
    ("gptneox", dict(normalizer={"type": "BertNormalizer"}),
     'unsupported normalizer stage "BertNormalizer": this model rewrites text in a way velkorin does not reproduce '
     "(only NFC/NFD/NFKC/NFKD, Lowercase, StripAccents, Strip, Replace, Prepend and their Sequence are modeled)"),
]


@needs_shared
@pytest.mark.parametrize("name,sections,message", REFUSALS)
def test_refusal_names_stage_setting_and_value(name, sections, message, tmp_path):
    with pytest.raises(ValueError) as err:
        velkorin.Tokenizer(write(tmp_path, variant(name, **sections)))
    assert str(err.value) == message


@needs_shared
@pytest.mark.parametrize("variant_id", [None, "lowercase-before-marker"])
def test_no_prefix_skips_the_prepend_stage_on_both_paths(variant_id, tmp_path):
    # llama2's normalizer takes the fast metaspace path; with a Lowercase
    # stage the same Prepend runs in a chain of stages. Without the prefix
    # (fragments after a special token) both give the ids of the normalizer
    # without its Prepend.
    doc = shared_document("llama2") if variant_id is None else variant(*VARIANTS[variant_id][:1], **VARIANTS[variant_id][1])
    ours = velkorin.Tokenizer(write(tmp_path, doc))
    without = copy.deepcopy(doc)
    without["normalizer"]["normalizers"] = [s for s in without["normalizer"]["normalizers"] if s["type"] != "Prepend"]
    oracle = oracle_from(without)
    for text in sample_texts()[:60]:
        assert ours.encode_ordinary_no_prefix(text) == oracle.encode(text, add_special_tokens=False).ids, text[:40]
