"""Malformed and hostile tokenizer.json files, written by the tests: each one is
refused with a ValueError that says why, or loads and then encodes and decodes
without a crash, a hang or an id outside the vocabulary.

The corpus: a small document and a real one cut at every structural point,
nesting at and past the reader's limit (and far past it, where a recursive
reader would overflow its stack), numbers too large for any integer type,
ids around 2^24, 2^31 and 2^32, repeated ids and keys, merges that name
unknown tokens or make a token out of itself, and split patterns that
backtrack exponentially."""

from __future__ import annotations

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from velkorin import Tokenizer
from conftest import SANITIZED, SHARED_TOKENIZERS, byte_alphabet, byte_level_document, requires_shared_tokenizers

BAD_JSON = re.compile(r"bad JSON: (?P<what>.+) at line (?P<line>\d+) column (?P<column>\d+)")
ALPHABET = byte_alphabet()


def write(tmp_path: Path, text: str | bytes, name: str = "tokenizer.json") -> str:
    path = tmp_path / name
    path.write_bytes(text if isinstance(text, bytes) else text.encode("utf-8"))
    return str(path)


def refusal(path: str) -> str:
    with pytest.raises(ValueError) as info:
        Tokenizer(path)
    return str(info.value)


TEXTS = ["", "hello world", "aaaa" * 300, "中文 テキスト 한국어 ▁▁ \t\r\n 12345 ''", "\U0001f600" * 50, "a" * 5000]


def check_usable(tok: Tokenizer) -> None:
    """A model that loaded encodes and decodes every kind of text, in every
    merge mode alike, with ids below n_vocab."""
    for text in TEXTS:
        ids = tok.encode_ordinary(text)
        assert all(0 <= i < tok.n_vocab for i in ids)
        assert tok._encode_ordinary_scan(text) == ids
        assert tok._encode_ordinary_stream(text) == ids
        assert tok.count_tokens(text) == len(ids)
        tok.decode(ids)
    tok.decode([0, tok.n_vocab - 1, tok.n_vocab, 2**32 - 1])


def structured_document() -> str:
    """A small tokenizer.json using every section and every kind of JSON
    token: nested objects and arrays, escapes, non-ASCII text, numbers,
    true, false and null."""
    doc = byte_level_document(
        [(b"h", b"e"), (b"l", b"l"), (b"he", b"ll"), (b" ", b"w")],
        added_tokens=[{"id": 300, "content": "<|end\u00e9|>", "single_word": False, "special": True}],
        pre_tokenizer={"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": "\\s+|\\p{L}+|\\p{N}{1,3}|[^\\s\\p{L}\\p{N}]+"},
             "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]},
    )
    doc["normalizer"] = {"type": "NFC"}
    doc["model"]["vocab"]["中文"] = 301
    doc["model"]["merges"].append(["h", "e"])
    doc["model"]["dropout"] = None
    doc["model"]["scale"] = -1.5e-3
    return json.dumps(doc, ensure_ascii=False, indent=1).replace('"<|end', '"<|\\u0065nd\\n')


def test_structured_document_loads(tmp_path):
    check_usable(Tokenizer(write(tmp_path, structured_document())))


def test_truncated_at_every_byte(tmp_path):
    """Every proper prefix is refused: by the UTF-8 check when the cut splits
    a character, otherwise as JSON that ends too early, at the end of the text."""
    data = structured_document().encode("utf-8")
    seen = set()
    for n in range(len(data)):
        path = write(tmp_path, data[:n])
        message = refusal(path)
        try:
            prefix = data[:n].decode("utf-8")
        except UnicodeDecodeError:
            assert message == f"cannot read {path}: stream did not contain valid UTF-8"
            seen.add("utf-8")
            continue
        m = BAD_JSON.fullmatch(message)
        assert m, (n, message)
        # A number cut after its sign, point or exponent mark is reported as
        # the number it fails to be.
        in_number = prefix[-1:] in ("-", ".", "e", "E", "+") and m["what"] == "invalid number"
        assert m["what"].startswith("EOF while parsing") or in_number, (n, message)
        lines = prefix.split("\n")
        assert (int(m["line"]), int(m["column"])) == (len(lines), len(lines[-1]) + 1), (n, message)
        seen.add(m["what"])
    assert seen == {"utf-8", "invalid number", "EOF while parsing a value", "EOF while parsing an object",
                    "EOF while parsing a string", "EOF while parsing a list"}


@requires_shared_tokenizers
def test_real_file_cut_at_structural_points(tmp_path):
    """llama2.json cut just before and just after brackets, colons, commas and
    quotes spread over the whole file, and mid-way through a number."""
    data = (SHARED_TOKENIZERS / "llama2.json").read_bytes()
    points = [i for i, b in enumerate(data) if b in b'{}[]:,"']
    step = max(1, len(points) // 150)
    cuts = sorted({c for i in points[::step] for c in (i, i + 1)} | {len(data) - 1, len(data) - 2})
    for n in cuts:
        message = refusal(write(tmp_path, data[:n]))
        assert BAD_JSON.fullmatch(message) or message.endswith("stream did not contain valid UTF-8"), (n, message)


def nested(depth: int) -> str:
    """A tokenizer.json whose ignored key holds arrays nested so that the
    innermost one is at the given depth (the root object is depth 1)."""
    doc = json.dumps(byte_level_document())
    return doc[:-1] + ', "deep": ' + "[" * (depth - 1) + "]" * (depth - 1) + "}"


@pytest.mark.parametrize("depth", [127, 128, 100_000, 10_000_000])
def test_deep_nesting(tmp_path, depth):
    path = write(tmp_path, nested(depth))
    if depth <= 127:
        check_usable(Tokenizer(path))
        return
    m = BAD_JSON.fullmatch(refusal(path))
    assert m and m["what"] == "recursion limit exceeded"


HUGE_NUMBER_CASES = [
    # (vocabulary value, what happens)
    ("1e400", "number out of range"),
    ("-1e400", "number out of range"),
    ("1" + "0" * 400, "number out of range"),
    ("18446744073709551616", 0),  # past 64 bits: not an integer, so id 0
    ("-9223372036854775809", 0),
    ("1e308", 0),
    ("-1", 0),
    ("3.0", 0),
    ("0.5e-400", 0),
]


@pytest.mark.parametrize("value, outcome", HUGE_NUMBER_CASES)
def test_huge_numbers(tmp_path, value, outcome):
    doc = json.dumps(byte_level_document()).replace('"model": {', '"model": {"unused": ' + value + ", ")
    vocab_doc = doc.replace(f'"{ALPHABET[0x41]}": 65', f'"{ALPHABET[0x41]}": {value}')
    assert vocab_doc != doc
    for text in (doc, vocab_doc):
        path = write(tmp_path, text)
        if isinstance(outcome, str):
            m = BAD_JSON.fullmatch(refusal(path))
            assert m and m["what"] == outcome
        else:
            check_usable(Tokenizer(path))
    if not isinstance(outcome, str):
        # "A" took id 0 from its value, and the lowest id with that byte wins.
        assert Tokenizer(path).encode_ordinary("A") == [0]


ID_LIMIT = 2**24 - 1


@pytest.mark.parametrize("section", ["vocab", "added_tokens"])
@pytest.mark.parametrize("id_", [ID_LIMIT + 1, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**32 + 1, 2**63, 2**64 - 1])
def test_ids_past_the_limit_are_refused(tmp_path, section, id_):
    doc = byte_level_document()
    if section == "vocab":
        doc["model"]["vocab"]["zz"] = id_
    else:
        doc["added_tokens"] = [{"id": id_, "content": "<big>", "special": True}]
    message = refusal(write(tmp_path, json.dumps(doc)))
    assert message == f'token id {id_} in "{section}" is too large: ids must not exceed {ID_LIMIT}'


@pytest.mark.parametrize("section", ["vocab", "added_tokens"])
def test_sparse_ids_below_the_limit_load(tmp_path, section):
    """The largest id sizes every table; ids that nothing names decode to nothing."""
    top = 2**20 if SANITIZED else ID_LIMIT  # the tables at the limit take about 1 GB
    doc = byte_level_document()
    if section == "vocab":
        doc["model"]["vocab"]["zz"] = top
    else:
        doc["added_tokens"] = [{"id": top, "content": "<big>", "special": True}]
    tok = Tokenizer(write(tmp_path, json.dumps(doc)))
    assert tok.n_vocab == top + 1
    assert tok.decode([top, top - 1, 300, top + 1]) == ("zz" if section == "vocab" else "<big>")
    check_usable(tok)


def test_repeated_ids_keys_and_tokens(tmp_path):
    doc = byte_level_document([(b"a", b"b")])
    vocab = doc["model"]["vocab"]
    ab = vocab[ALPHABET[0x61] + ALPHABET[0x62]]
    vocab["xyz"] = ab  # a second key for the merged id
    vocab["q"] = 0  # a second key for the id of byte 0x00
    doc["added_tokens"] = [
        {"id": ab, "content": "<dup>", "special": True},  # an added token on a vocabulary id
        {"id": 400, "content": "<a>", "special": True},
        {"id": 400, "content": "<b>", "special": True},  # two contents for one id
        {"id": 401, "content": "", "special": True},
        {"id": "402", "content": "<string id>"},  # not an integer: passed over
        {"content": "<no id>"},
        [1, 2],
    ]
    text = json.dumps(doc)
    # A key given twice in one object: the later value counts.
    text = text.replace('"merges": [', '"merges": ["x y"], "merges": [', 1)
    tok = Tokenizer(write(tmp_path, text))
    assert tok.n_vocab == 402
    assert tok.encode_ordinary("ab") in ([ab], [0x61, 0x62])
    assert tok.decode([401]) == ""
    check_usable(tok)


def test_merges_naming_unknown_or_circular_tokens(tmp_path):
    a, b, c = (ALPHABET[x] for x in b"abc")
    doc = byte_level_document()
    vocab = doc["model"]["vocab"]
    vocab[a + b] = 256
    vocab[a + b + c] = 257
    doc["model"]["merges"] = [
        "zz yy",  # neither side is a token
        f"{a} zz",
        f"{a}{b} {c}",  # made before its left part exists: the table is not monotonic
        f"{a} {b}",
        f"{a} {b}",  # listed twice
        [a],  # too short
        [a, 5],
        5,
        None,
        f"{a}{b}",  # no space
        "",
        " ",
    ]
    # The empty token, and a merge whose result is its own left side.
    vocab[""] = 258
    doc["model"]["merges"].append(f"{a} ")
    tok = Tokenizer(write(tmp_path, json.dumps(doc)))
    check_usable(tok)
    assert tok.encode_ordinary("abc") == [257]


def test_second_key_for_a_byte_token(tmp_path):
    """A second key for the id of "a" must not take "a" out of the texts."""
    tokenizers = pytest.importorskip("tokenizers")
    doc = byte_level_document()
    doc["model"]["vocab"]["zzz"] = 0x61
    path = write(tmp_path, json.dumps(doc))
    oracle = tokenizers.Tokenizer.from_file(path).compile()
    assert Tokenizer(path).encode_ordinary("abc") == oracle.encode("abc").ids


@given(st.data())
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
def test_random_merge_tables(tmp_path, data):
    """Random vocabularies over three letters with random (repeated) ids and
    random merges, resolvable or not: every one loads and encodes alike in
    every merge mode."""
    strings = st.text("abc", min_size=1, max_size=5)
    vocab = data.draw(st.dictionaries(strings, st.integers(0, 40), max_size=30))
    vocab.update({ch: ord(ch) - ord("a") for ch in "abc"})
    merges = data.draw(st.lists(st.tuples(strings, strings), max_size=40))
    doc = byte_level_document()
    doc["model"]["vocab"] = vocab
    doc["model"]["merges"] = [f"{x} {y}" if i % 2 else [x, y] for i, (x, y) in enumerate(merges)]
    tok = Tokenizer(write(tmp_path, json.dumps(doc)))
    text = data.draw(st.text("abc ", max_size=600))
    ids = tok.encode_ordinary(text)
    assert tok._encode_ordinary_scan(text) == ids == tok._encode_ordinary_stream(text)
    assert all(i < tok.n_vocab for i in ids)


# Patterns whose backtracking grows exponentially with the run they face. The
# search gives up past its step limit, leaving the rest of the text one piece,
# so the encode ends; it must also give the same ids in every merge mode.
BACKTRACKING = ["(a+)+$", "(a|aa)+b", "(a*)*b", "(.*a){20}", "(?:a|a?)+?c", "^(\\w+\\s?)*$", "(x+x+)+y"]


@pytest.mark.parametrize("pattern", BACKTRACKING)
def test_backtracking_split_patterns(tmp_path, pattern):
    doc = byte_level_document(pre_tokenizer={"type": "Sequence", "pretokenizers": [
        {"type": "Split", "pattern": {"Regex": pattern}, "behavior": "Isolated", "invert": False},
        {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]})
    path = write(tmp_path, json.dumps(doc))
    # In a child process, so that a hang fails the test instead of the suite.
    script = (
        "import sys; from velkorin import Tokenizer\n"
        "tok = Tokenizer(sys.argv[1])\n"
        "for text in ['a' * 50_000, 'x' * 50_000, ('a' * 30 + ' ') * 2000, 'ab' * 20_000]:\n"
        "    ids = tok.encode_ordinary(text)\n"
        "    assert tok._encode_ordinary_scan(text) == ids and tok.decode(ids) == text\n"
        "print('ok')\n"
    )
    done = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-2000:]


@pytest.mark.parametrize(
    "contents, message",
    [
        (b"\xff\xfe{}", "stream did not contain valid UTF-8"),
        (b'{"model": {"vocab": {"\xc0\x80": 0}}}', "stream did not contain valid UTF-8"),  # overlong NUL
        (b'{"model": {"vocab": {"\xed\xa0\x80": 0}}}', "stream did not contain valid UTF-8"),  # a surrogate
        ('{"model": {"vocab": {"\\ud800": 0}}}', "unexpected end of hex escape"),
        ('{"model": {"vocab": {"\\ud800\\u0041": 0}}}', "lone leading surrogate in hex escape"),
        ('{"model": {"vocab": {"\\udc00": 0}}}', "lone leading surrogate in hex escape"),
        ('{"model": {"vocab": {"\\u12": 0}}}', "invalid escape"),
        ('{"model": {"vocab": {"\\q": 0}}}', "invalid escape"),
        ('{"model": {"vocab": {"a\x01": 0}}}', "control character (\\u0000-\\u001F) found while parsing a string"),
        ('{"model": {"vocab": {"a": 0,}}}', "trailing comma"),
        ('{"model": {"vocab": {}}} {}', "trailing characters"),
        ('{"model": {"vocab": {"a" 0}}}', "expected `:`"),
        ('{"model": {"vocab": {1: 0}}}', "key must be a string"),
        ('{"model": {"vocab": {"a": nul}}}', "expected ident"),
        ("\x00", "expected value"),
        ('{"model": {"vocab": []}}', "no vocab"),
        ("[]", "no model"),
        ('"model"', "no model"),
    ],
)
def test_malformed_contents(tmp_path, contents, message):
    path = write(tmp_path, contents)
    got = refusal(path)
    m = BAD_JSON.fullmatch(got)
    assert (m and m["what"] == message) or got in (message, f"cannot read {path}: {message}"), got


def test_paths_that_are_not_files(tmp_path):
    assert refusal(str(tmp_path)) == f"cannot read {tmp_path}: Is a directory (os error 21)"
    assert refusal(str(tmp_path / "absent.json")).endswith("(os error 2)")
    assert refusal("a\0b") == "cannot read a\0b: file name contained an unexpected NUL byte"
    assert refusal("/dev/null") == "bad JSON: EOF while parsing a value at line 1 column 1"


def test_large_vocabulary_of_long_keys(tmp_path):
    """Keys of a megabyte each, and a merge joining two of them."""
    doc = byte_level_document()
    long_a, long_b = ALPHABET[0x61] * 1_000_000, ALPHABET[0x62] * 1_000_000
    doc["model"]["vocab"].update({long_a: 256, long_b: 257, long_a + long_b: 258})
    doc["model"]["merges"] = [f"{long_a} {long_b}"]
    tok = Tokenizer(write(tmp_path, json.dumps(doc)))
    assert tok.decode([258]) == "a" * 1_000_000 + "b" * 1_000_000
    check_usable(tok)
