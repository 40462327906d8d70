"""Streaming decode: Tokenizer.decode_stream and Tokenizer.step_decode_streams.

The proof is the oracle: on every model of ../shared/tokenizers (and of its
zoo that loads), ids of corpus texts with added tokens in them, and random
ids, stepped one at a time (and in slices cut at every position, across the
byte tokens of one character) give exactly the pieces of the tokenizers
library's DecodeStream: None where it holds text back, and its ValueError
where it raises one. The pieces joined are the text decode gives.
"""

from __future__ import annotations

import array
import functools
import gc
import random
import weakref
from pathlib import Path

import numpy as np
import pytest

import velkorin
from velkorin import Tokenizer
from conftest import SHARED, byte_level_document

MARK = "\u2581"
MODEL_PATHS = sorted(
    p
    for p in [*(SHARED / "tokenizers").glob("*.json"), *(SHARED / "tokenizers").glob("zoo/*.json")]
    if not p.name.endswith(".config.json")
)
CORPUS = ["udhr/eng.txt", "udhr/jpn.txt", "udhr/amh.txt", "udhr/hin.txt", "udhr/kor.txt", "udhr/tha.txt",
          "code/python_sample.py", "udhr/bod.txt"]
requires_models = pytest.mark.skipif(not MODEL_PATHS, reason="../shared/tokenizers (the real model files) is absent")


def steps(stream, pieces) -> list:
    """Each piece stepped in turn; a ValueError is recorded as its message."""
    out = []
    for piece in pieces:
        try:
            out.append(stream.step(piece))
        except ValueError as e:
            out.append(("ValueError", str(e)))
    return out


def oracle_of(path) -> object:
    """The tokenizers library's compiled tokenizer (1.x: the one with decode_stream)."""
    tokenizers = pytest.importorskip("tokenizers")
    if not hasattr(tokenizers.Tokenizer, "compile"):
        pytest.skip(f"tokenizers {tokenizers.__version__} has no CompiledTokenizer.decode_stream (1.x has)")
    return tokenizers.Tokenizer.from_file(str(path)).compile()


@functools.cache
def pair(path: Path):
    """(ours, the oracle), or a skip when velkorin refuses the file."""
    oracle = oracle_of(path)
    try:
        ours = Tokenizer(str(path))
    except ValueError as e:
        pytest.skip(f"velkorin refuses {path.name}: {e}")
    return ours, oracle


@functools.cache
def sample_ids(path: Path) -> tuple[list[int], ...]:
    """Ids of corpus texts with the model's added tokens spliced in at random
    places (inside words, between byte tokens of one character), and one
    sequence of random ids from the whole vocabulary."""
    ours, oracle = pair(path)
    rng = random.Random(path.name)
    added = sorted(oracle.added_tokens)
    sequences = []
    for name in CORPUS:
        file = SHARED / "corpus" / name
        if not file.is_file():
            continue
        ids = oracle.encode(file.read_text(encoding="utf-8")[:400]).ids
        for _ in range(6 if added else 0):
            ids.insert(rng.randrange(len(ids) + 1), rng.choice(added))
        sequences.append(ids)
    sequences.append([rng.randrange(len(ours)) for _ in range(300)])
    return tuple(sequences)


@requires_models
@pytest.mark.parametrize("path", MODEL_PATHS, ids=lambda p: p.name)
def test_steps_equal_the_oracle(path):
    ours, oracle = pair(path)
    for ids in sample_ids(path):
        for skip in (False, True):
            for n_prompt in (0, 1, 3):
                prompt, rest = ids[:n_prompt], ids[n_prompt:]
                got = steps(ours.decode_stream(prompt, skip_special_tokens=skip), rest)
                want = steps(oracle.decode_stream(prompt, skip_special_tokens=skip), rest)
                assert got == want, (skip, n_prompt, ids)
        got = steps(ours.decode_stream(), ids)
        if not any(isinstance(piece, tuple) for piece in got):
            text, joined = ours.decode(ids), "".join(piece or "" for piece in got)
            # Only a text that ends in U+FFFD may still be held back in part.
            assert text.startswith(joined) and (joined == text or text.endswith("\ufffd")), ids


@requires_models
@pytest.mark.parametrize("name", ["llama2.json", "gemma3.json", "llama3.json", "zoo/gptneox.json"])
def test_cuts_at_every_position(name):
    """A prompt or a slice may end anywhere: inside a character spelled by
    byte-fallback tokens, right after the marker of a space, on an added token."""
    path = SHARED / "tokenizers" / name
    if not path.is_file():
        pytest.skip(f"{name} is absent")
    ours, oracle = pair(path)
    ids = oracle.encode("<s> Ünïcødé 🙂 ᠠᠢ ปฏิญญา\n\t 한국어 <0x41> ok").ids
    for k in range(len(ids) + 1):
        for skip in (False, True):
            got = steps(ours.decode_stream(ids[:k], skip_special_tokens=skip), ids[k:])
            want = steps(oracle.decode_stream(ids[:k], skip_special_tokens=skip), ids[k:])
            assert got == want, (k, skip)
        for j in range(k, len(ids) + 1, 3):
            slices = [ids[:k], ids[k:j], ids[j:]]
            assert steps(ours.decode_stream(), slices) == steps(oracle.decode_stream(), slices), (k, j)


@requires_models
@pytest.mark.parametrize("as_ids", [list, lambda ids: np.array(ids, dtype=np.uint32)], ids=["list", "uint32"])
def test_batched_steps_equal_single_steps(as_ids):
    """Streams of different texts and settings stepped together give, stream
    by stream, what each gives alone; the ids as a list or as an array."""
    path = next((p for p in MODEL_PATHS if p.name == "llama2.json"), MODEL_PATHS[0])
    ours, _ = pair(path)
    sequences = sample_ids(path)
    settings = [(ids, skip, n) for ids in sequences for skip in (False, True) for n in (0, 2)]
    together = [ours.decode_stream(ids[:n], skip_special_tokens=skip) for ids, skip, n in settings]
    alone = [ours.decode_stream(ids[:n], skip_special_tokens=skip) for ids, skip, n in settings]
    for t in range(max(len(ids) for ids in sequences)):
        live = [i for i, (ids, _, n) in enumerate(settings) if n + t < len(ids)]
        if not live:
            break
        got = ours.step_decode_streams([together[i] for i in live],
                                       as_ids([settings[i][0][settings[i][2] + t] for i in live]))
        for i, piece in zip(live, got):
            want = steps(alone[i], [settings[i][0][settings[i][2] + t]])[0]
            assert (("ValueError", str(piece)) if isinstance(piece, ValueError) else piece) == want


# Byte-level tokens of a few bytes that start or end inside a character.
JOINED = [b"\xa0\x80", b"\x80\x80", b"\x98\x80", b"\xb8\xad", b"\xb8\xad\xe6", b"\xad\xad", b"\xbf\xbd",
          b"a\xe4", b"\x80\xe4", b"\xf0\x9f", b"\xe4\xb8"]


@pytest.mark.parametrize("pieces", [
    [b"\xe4", b"\xb8\xad\xe6", b"\x96", b"\x87", b"a"],  # a character ends a token's first bytes
    [b"\xf0\x9f", b"\x98\x80", b"a"],
    [b"\xe4\xb8", b"\x80\xe4", b"\xb8\xad"],
    [b"a\xe4", b"\xb8\xad"],
    [b"\xe4", b"\xb8", b"\xad", b"a"],
    [b"\xe0", b"\xa0\x80", b"a"],
    [b"\xe0", b"\x80", b"a"],  # E0 takes A0..BF next, F0 90..BF, F4 80..8F, ED 80..9F
    [b"\xe0", b"\x80\x80", b"a"],
    [b"\xf0", b"\x80\x80", b"a"],
    [b"\xf4", b"\x90", b"\x80\x80", b"a"],
    [b"\xed", b"\xa0\x80", b"a"],
    [b"\xe4", b"\xb8", b"\xad\xad", b"a"],  # a continuation byte too many
    [b"\xe4", b"\xb8", b"a"],  # a character left unfinished
    [b"a", b"\x80", b"a"],
    [b"a", b"\x80\xe4", b"\xb8\xad"],
    [b"\xef", b"\xbf\xbd", b"a"],  # U+FFFD itself is held like a character cut short
])
def test_byte_tokens_joined_into_characters(pieces, write_tokenizer_json):
    merges = [(bs[:-1], bs[-1:]) for bs in JOINED]
    path = write_tokenizer_json(byte_level_document(merges))
    ours, oracle = Tokenizer(path), oracle_of(path)
    ids = [bs[0] if len(bs) == 1 else 256 + JOINED.index(bs) for bs in pieces]
    want = steps(oracle.decode_stream(), ids)
    assert steps(ours.decode_stream(), ids) == want
    streams = [ours.decode_stream() for _ in range(2)]
    assert [ours.step_decode_streams(streams, [i, i])[1] for i in ids] == want


def byte_fallback_document() -> dict:
    """A SentencePiece-style model: <unk>, the 256 byte tokens, the marker, x
    and its marked form; the decoder of published byte-fallback models."""
    vocab = {"<unk>": 0, **{f"<0x{b:02X}>": 1 + b for b in range(256)}}
    for piece in [MARK, "x", MARK + "x"]:
        vocab[piece] = len(vocab)
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [{"id": 0, "content": "<unk>", "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True}],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Prepend", "prepend": MARK}, {"type": "Replace", "pattern": {"String": " "}, "content": MARK}]},
        "pre_tokenizer": None, "post_processor": None,
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": MARK}, "content": " "}, {"type": "ByteFallback"},
            {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                  "vocab": vocab, "merges": [f"{MARK} x"]},
    }


def byte(b: int) -> int:
    return 1 + b


MARKED_X = 1 + 256 + 2


def broken(last_id: int, after: str) -> str:
    return ("Invalid prefix encountered while decoding stream. Token ID: "
            f"{last_id}, Expected prefix: '\u1820', Actual string: '\ufffd\ufffd\ufffd\ufffd<unk>{after}'")


@pytest.fixture
def fallback(write_tokenizer_json):
    return Tokenizer(write_tokenizer_json(byte_fallback_document()))


@pytest.mark.parametrize("prompt, pieces, want", [
    # The leading space of the first token is stripped; later ones keep theirs.
    ([], [MARKED_X, MARKED_X], ["x", " x"]),
    ([MARKED_X], [MARKED_X], [" x"]),
    # The bytes of U+1820 wait for the last one, then come out as one piece.
    ([], [byte(0xE1), byte(0xA0), byte(0xA0), MARKED_X], [None, None, "\u1820", " x"]),
    # A prompt that ends inside a character: the first piece completes it.
    # A prompt that ends inside a character: its text was never given out,
    # so the first piece is the whole text, the prompt's part included.
    ([MARKED_X, byte(0xE1)], [byte(0xA0), byte(0xA0)], [None, "x\u1820"]),
    # A lone continuation byte never completes: held while last, then given.
    ([], [byte(0x80), MARKED_X], [None, "\ufffd x"]),
    # Byte tokens after a piece: a run of their own, given when it is UTF-8;
    # one that is not is one U+FFFD per token, given with the next text.
    ([MARKED_X], [byte(0xE1), byte(0xA0), byte(0xA0), MARKED_X], [None, None, "\u1820", " x"]),
    ([], [MARKED_X, byte(0xE1), byte(0xA0), byte(0xA0), byte(0xE1), byte(0xA0), byte(0xA0)],
     ["x", None, None, "\u1820", None, None, "\u1820"]),
    ([], [MARKED_X, byte(0x80), byte(0xE1), MARKED_X], ["x", None, None, "\ufffd\ufffd x"]),
    ([], [MARKED_X, byte(0xE1), MARKED_X, byte(0xE1), byte(0xA0), byte(0xA0)], ["x", None, "\ufffd x", None, None, "\u1820"]),
    ([], [MARKED_X, byte(0x20), MARKED_X], ["x", " ", " x"]),
    # A run whose text is U+FFFD itself waits like a character cut short.
    ([], [MARKED_X, byte(0xEF), byte(0xBF), byte(0xBD), MARKED_X], ["x", None, None, None, "\ufffd x"]),
    # An added token marked special is text unless skipped.
    ([], [0, MARKED_X], ["<unk>", " x"]),
    # Byte tokens of the last piece join new ones into a run that is not
    # UTF-8: the text no longer starts with what was given.
    # UTF-8: the text no longer starts with what was given, now and after.
    ([], [[byte(0xE1), byte(0xA0), byte(0xA0)], byte(0xE4), 0, MARKED_X],
     ["\u1820", None, ("ValueError", broken(0, "")), ("ValueError", broken(MARKED_X, " x"))]),
])
def test_pieces_of_a_byte_fallback_model(fallback, prompt, pieces, want, write_tokenizer_json):
    assert steps(fallback.decode_stream(prompt), pieces) == want
    oracle = oracle_of(write_tokenizer_json(byte_fallback_document(), "oracle.json"))
    assert steps(oracle.decode_stream(prompt), pieces) == want


def test_skip_special_tokens(fallback):
    stream = fallback.decode_stream(skip_special_tokens=True)
    assert stream.skip_special_tokens is True and fallback.decode_stream().skip_special_tokens is False
    # Skipped, the token leaves the next one first: its space is stripped.
    assert steps(stream, [0, MARKED_X, 0, MARKED_X]) == [None, "x", None, " x"]


def test_batch_puts_a_failing_streams_error_in_its_place(fallback):
    failing, fine = fallback.decode_stream(), fallback.decode_stream()
    failing.step([byte(0xE1), byte(0xA0), byte(0xA0)])
    assert fallback.step_decode_streams([failing, fine], [byte(0xE4), MARKED_X]) == [None, "x"]
    failed, piece = fallback.step_decode_streams([failing, fine], [0, MARKED_X])
    assert isinstance(failed, ValueError) and str(failed) == broken(0, "") and piece == " x"
    assert fallback.step_decode_streams([], []) == []


@pytest.mark.parametrize("ids", [
    np.array([MARKED_X, byte(0xE1)], dtype=np.uint32),
    np.array([MARKED_X, byte(0xE1)], dtype=np.int64),
    np.array([MARKED_X, byte(0xE1)], dtype=np.uint64),
    np.array([MARKED_X, byte(0xE1)], dtype=np.int16),
    np.array([MARKED_X, byte(0xE1)], dtype=np.dtype(np.int32).newbyteorder("=")),
    np.array([MARKED_X, 7, byte(0xE1), 7], dtype=np.int32)[::2],  # strided
    array.array("I", [MARKED_X, byte(0xE1)]),
    memoryview(array.array("q", [MARKED_X, byte(0xE1)])),
])
def test_ids_as_a_buffer(fallback, ids):
    """Any one-dimensional buffer of integers steps as the list of its items."""
    streams = [fallback.decode_stream() for _ in range(2)]
    assert fallback.step_decode_streams(streams, ids) == ["x", None]
    assert fallback.step_decode_streams(streams, [MARKED_X, byte(0xA0)]) == [" x", None]
    assert fallback.step_decode_streams(streams, np.array([MARKED_X, byte(0xA0)], dtype=np.uint16)) == [" x", "\u1820"]


@pytest.mark.parametrize("ids, error, message", [
    (np.array([MARKED_X, -1], dtype=np.int64), OverflowError, "out of range integral type conversion attempted"),
    (np.array([MARKED_X, 2**32], dtype=np.uint64), OverflowError, "out of range integral type conversion attempted"),
    (np.array([MARKED_X, 1], dtype=np.float64), TypeError, "must hold integers, not items of format 'd'"),
    (np.array([MARKED_X, 1], dtype=np.bool_), TypeError, "must hold integers, not items of format '\\?'"),
    (np.array([MARKED_X, 1], dtype=">u4" if np.little_endian else "<u4"), TypeError, "must hold integers"),
    (np.array([[MARKED_X, 1]], dtype=np.uint32), TypeError, "must have one dimension, not 2"),
    (np.array([MARKED_X], dtype=np.uint32), ValueError, "step_decode_streams: 2 streams but 1 ids"),
    (np.array([], dtype=np.uint32), ValueError, "step_decode_streams: 2 streams but 0 ids"),
])
def test_refused_buffers_step_no_stream(fallback, ids, error, message):
    streams = [fallback.decode_stream() for _ in range(2)]
    with pytest.raises(error, match=message):
        fallback.step_decode_streams(streams, ids)
    assert fallback.step_decode_streams(streams, [MARKED_X, MARKED_X]) == ["x", "x"]


def test_an_empty_buffer_steps_no_streams(fallback):
    assert fallback.step_decode_streams([], np.array([], dtype=np.int64)) == []
    assert fallback.step_decode_streams((), array.array("I")) == []


def test_surface(fallback, write_tokenizer_json):
    stream = fallback.decode_stream()
    assert type(stream).__name__ == "DecodeStream" and type(stream).__module__ == "velkorin"
    assert velkorin._core.__all__ == ["Tokenizer", "__version__"] and not hasattr(velkorin._core, "DecodeStream")
    with pytest.raises(TypeError):
        type(stream)()
    assert stream.step([]) is None
    # numpy integers step as ints, numpy arrays as sequences.
    assert fallback.decode_stream().step(np.int64(MARKED_X)) == "x"
    assert fallback.decode_stream().step(np.array([MARKED_X, MARKED_X])) == "x x"
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        stream.step(-1)
    with pytest.raises(TypeError, match="argument 'id'"):
        stream.step("x")
    with pytest.raises(TypeError, match="argument 'ids'"):
        fallback.decode_stream("x")
    with pytest.raises(TypeError, match="argument 'skip_special_tokens'"):
        fallback.decode_stream(skip_special_tokens=1)
    other = Tokenizer(write_tokenizer_json(byte_level_document(), "other.json"))
    for streams, ids, error, message in [
        ([stream], [1, 2], ValueError, "step_decode_streams: 1 streams but 2 ids"),
        ([stream, stream], [1, 2], ValueError, r"streams\[1\] is given twice"),
        ([other.decode_stream()], [1], ValueError, r"streams\[0\] was made by another Tokenizer"),
        ([fallback], [1], TypeError, "'Tokenizer' object is not an instance of 'DecodeStream'"),
        (stream, [1], TypeError, "streams must be a sequence of DecodeStream"),
    ]:
        with pytest.raises(error, match=message):
            fallback.step_decode_streams(streams, ids)
    # A refused batch steps none of its streams.
    assert stream.step(MARKED_X) == "x"


def test_stream_keeps_its_tokenizer_and_is_collected(write_tokenizer_json):
    class Owner(Tokenizer):
        pass

    tok = Owner(write_tokenizer_json(byte_fallback_document()))
    stream = tok.decode_stream()
    tok.stream = stream  # a cycle through the subclass's __dict__
    alive = weakref.ref(tok)
    del tok
    gc.collect()
    assert alive() is not None and stream.step(MARKED_X) == "x"
    del stream
    gc.collect()
    assert alive() is None
