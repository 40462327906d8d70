"""Token shards for pre-training: a corpus into uint16/uint32 streams with an end-of-text id
after every document, an index of document offsets per shard and a JSON manifest.

Layout of an output folder (NAME is `shard_000000`, `shard_000001`, ...):

    NAME.npy (or NAME.bin)          the token ids, little-endian uint16 or uint32
    NAME.idx.npy (or NAME.idx.bin)  int64 offsets of the documents in NAME, one more than
                                    there are documents: document i is ids[idx[i]:idx[i+1]]
    manifest.json                   the run: model, its file's SHA-256, dtype, end-of-text id,
                                    options, the command line, every finished shard, totals

A shard holds whole documents: it is closed before a document that would take it past the
shard size (a document longer than the shard size gets a shard of its own). Where a shard ends
therefore depends only on the documents and their order, never on how the work was divided,
and the output is byte-identical for any number of workers and engines. It also makes resuming
simple: the manifest records, for every finished shard, where in the input the next document
begins, and a rerun of the same command continues from the last finished shard.

Files appear only whole: each is written under a temporary name, flushed to disk and renamed;
the manifest is rewritten the same way after every shard, so an interrupted run (a crash, a
full disk, bad input) keeps every shard it finished.

The API:

- `resolve_model(name)`: a `ModelSource` for a tokenizer.json path, a folder holding one, a
  tiktoken encoding name or a hub repo id. It carries the file's bytes, so workers elsewhere
  rebuild exactly the client's model.
- `write_shards(texts, output, model=...)`: shards from any iterable of str.
- `tokenize_files(paths, output, model=...)`: shards from text, JSONL or Parquet files (also
  .gz, .zst), in parallel worker processes, with progress and resume.
"""

from __future__ import annotations

import contextlib
import dataclasses
import functools
import gzip
import hashlib
import io
import json
import os
import select
import signal
import sys
import tempfile
import threading
import time
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from . import Tokenizer, _tiktoken

__all__ = [
    "CorpusError",
    "ModelSource",
    "OutputFolderError",
    "ShardSettings",
    "RunSummary",
    "Engine",
    "ProcessEngine",
    "resolve_model",
    "write_shards",
    "tokenize_files",
    "read_manifest",
    "load_shard",
    "DEFAULT_MODEL",
    "DEFAULT_SHARD_TOKENS",
]

DEFAULT_MODEL = "r50k_base"
DEFAULT_SHARD_TOKENS = 100_000_000
MANIFEST = "manifest.json"
FORMAT_NAME = "velkorin-shards"
FORMAT_VERSION = 1
# Bytes of input per unit of work handed to a worker: large enough that the per-unit cost
# (a pickle and a pipe) vanishes, small enough that all cores stay busy to the end.
CHUNK_BYTES = 1 << 20

# Names tried, in this order, for the end-of-text token of a tokenizer.json when the user
# names none: the pre-training separators first, then the tokenizer_config's eos_token, then
# the usual end-of-sequence tokens.
_SEPARATOR_NAMES = ("<|endoftext|>", "<|end_of_text|>")
_EOS_NAMES = ("</s>", "<eos>", "<|end|>")


class CorpusError(ValueError):
    """Bad input: names the file and, where it has one, the line (or Parquet row)."""

    def __init__(self, path: str, line: int | None, message: str):
        self.path, self.line, self.message = path, line, message
        where = f"{path}:{line}" if line is not None else path
        super().__init__(f"{where}: {message}")

    def __reduce__(self):
        return (CorpusError, (self.path, self.line, self.message))


class OutputFolderError(ValueError):
    """The output folder cannot take this run (it holds another run or foreign files)."""


# ---------------------------------------------------------------------------------------------
# Models


@dataclasses.dataclass(frozen=True)
class ModelSource:
    """A model as the user named it, with the bytes of its tokenizer.json.

    Pickling carries the bytes, not a path: a worker process or a Dask worker on another
    machine writes them into its own cache and loads exactly the model the client loaded.
    """

    name: str
    kind: str  # "file", "tiktoken" or "hub"
    document: bytes = dataclasses.field(repr=False)
    sha256: str
    config: dict | None = dataclasses.field(default=None, repr=False)

    @functools.cached_property
    def parsed(self) -> dict:
        return json.loads(self.document)

    def __getstate__(self) -> dict:
        # The parsed document stays behind: workers need only the bytes.
        return {k: v for k, v in self.__dict__.items() if k != "parsed"}

    def load(self) -> Tokenizer:
        """The model, loaded once per process."""
        return _load_cached(self.sha256, self.document)

    def describe(self) -> dict:
        return {"name": self.name, "kind": self.kind, "sha256": self.sha256}

    def token_id(self, token: str) -> int | None:
        """Id of an added token or vocabulary entry written as `token`, if there is one."""
        for added in self.parsed.get("added_tokens") or ():
            if added.get("content") == token:
                return int(added["id"])
        vocab = (self.parsed.get("model") or {}).get("vocab")
        if isinstance(vocab, dict) and token in vocab:
            return int(vocab[token])
        return None

    def default_eot(self) -> tuple[int, str]:
        """The end-of-text token put after every document when the user names none."""
        eos = (self.config or {}).get("eos_token")
        if isinstance(eos, dict):
            eos = eos.get("content")
        candidates = [*_SEPARATOR_NAMES, *([eos] if isinstance(eos, str) else []), *_EOS_NAMES]
        for name in candidates:
            found = self.token_id(name)
            if found is not None:
                return found, name
        raise ValueError(
            f"model {self.name} has no end-of-text token among {', '.join(candidates)}; "
            "name one with --eot (an id or a token)"
        )

    def resolve_eot(self, eot: int | str | None) -> tuple[int, str | None]:
        if eot is None:
            return self.default_eot()
        if isinstance(eot, int) or (isinstance(eot, str) and eot.isdigit()):
            return int(eot), None
        found = self.token_id(eot)
        if found is None:
            raise ValueError(f"model {self.name} has no token {eot!r} (--eot)")
        return found, eot


_loaded: dict[str, Tokenizer] = {}


def _load_cached(sha256: str, document: bytes) -> Tokenizer:
    if sha256 in _loaded:
        return _loaded[sha256]
    directory = Path(tempfile.gettempdir()) / f"velkorin-models-{os.getuid()}"
    path = directory / f"{sha256}.json"
    if not path.is_file() or hashlib.sha256(path.read_bytes()).hexdigest() != sha256:
        _write_file_atomically(path, document)
    _loaded[sha256] = tok = Tokenizer(str(path))
    return tok


def _read_config_beside(path: Path) -> dict | None:
    config = path.parent / "tokenizer_config.json"
    if not config.is_file():
        config = path.with_name(path.name.removesuffix(".json") + ".config.json")
    try:
        return json.loads(config.read_text(encoding="utf-8")) if config.is_file() else None
    except (OSError, ValueError):
        return None


def resolve_model(name: str | None = None, revision: str | None = None) -> ModelSource:
    """A tokenizer.json path, a folder holding tokenizer.json, a tiktoken encoding name
    ("r50k_base", "gpt2", "cl100k_base", ...) or a hub repo id ("org/model"). The default is
    GPT-2 (r50k_base), whose ranks ship with the package."""
    name = name or DEFAULT_MODEL
    path = Path(name).expanduser()
    kind = "file"
    if path.is_dir():
        path = path / "tokenizer.json"
        if not path.is_file():
            raise ValueError(f"{name}: folder holds no tokenizer.json")
    elif not path.is_file():
        if name in _tiktoken.ENCODINGS or name in _tiktoken.ALIASES:
            path, kind = Path(_tiktoken.get_cached_tokenizer_path(name)), "tiktoken"
        elif "/" in name and not name.startswith((".", "/")) and name.count("/") == 1:
            path, kind = _hub_download(name, revision), "hub"
        else:
            raise ValueError(
                f"no model {name!r}: not a tokenizer.json file, a folder, a tiktoken encoding "
                f"({', '.join(sorted([*_tiktoken.ENCODINGS, *_tiktoken.ALIASES]))}) or a hub repo id"
            )
    document = path.read_bytes()
    config = None
    if kind == "tiktoken":
        specials = _tiktoken.ENCODINGS[_tiktoken.ALIASES.get(name, name)]["special_tokens"]
        config = {"eos_token": "<|endoftext|>"} if "<|endoftext|>" in specials else None
    else:
        config = _read_config_beside(path)
    return ModelSource(name, kind, document, hashlib.sha256(document).hexdigest(), config)


def _hub_download(repo_id: str, revision: str | None) -> Path:
    try:
        from huggingface_hub import hf_hub_download
    except ImportError as e:
        raise ValueError(f"{repo_id}: a hub repo id needs huggingface_hub (pip install huggingface_hub)") from e
    path = Path(hf_hub_download(repo_id, "tokenizer.json", revision=revision))
    try:
        hf_hub_download(repo_id, "tokenizer_config.json", revision=revision)
    except Exception:  # the config is optional: only the end-of-text default reads it
        pass
    return path


# ---------------------------------------------------------------------------------------------
# Settings and the encoding of one unit of work


@dataclasses.dataclass(frozen=True)
class ShardSettings:
    """Everything that decides the bytes of the output; a resumed run must match it."""

    eot_id: int
    dtype: str  # "uint16" or "uint32"
    shard_tokens: int = DEFAULT_SHARD_TOKENS
    file_format: str = "npy"  # "npy" or "bin"
    prefix: str = "shard"

    def __post_init__(self):
        if self.shard_tokens < 1:
            raise ValueError("the shard size must be at least one token")
        if self.file_format not in ("npy", "bin"):
            raise ValueError(f"unknown shard format {self.file_format!r} (npy or bin)")
        if self.dtype not in ("uint16", "uint32"):
            raise ValueError(f"unknown dtype {self.dtype!r}")
        if self.eot_id > np.iinfo(self.dtype).max:
            raise ValueError(f"end-of-text id {self.eot_id} does not fit in {self.dtype}")

    @property
    def numpy_dtype(self) -> np.dtype:
        return np.dtype("<u2" if self.dtype == "uint16" else "<u4")

    @staticmethod
    def for_model(source: ModelSource, eot: int | str | None = None, **options) -> ShardSettings:
        eot_id, _ = source.resolve_eot(eot)
        n_vocab = source.load().n_vocab
        if not 0 <= eot_id < n_vocab:
            raise ValueError(f"end-of-text id {eot_id} is not an id of {source.name} (its ids are 0 to {n_vocab - 1})")
        return ShardSettings(eot_id=eot_id, dtype="uint16" if n_vocab <= 0x10000 else "uint32", **options)


@dataclasses.dataclass
class Skip:
    reason: str  # "invalid_json", "missing_field", "not_utf8", "empty_file"
    docs_before: int  # documents of the same unit that precede the skipped record


@dataclasses.dataclass
class Encoded:
    """The result of one unit of work: its documents' ids with the end-of-text id after each,
    and for each document where the input continues after it (for resuming)."""

    tokens: np.ndarray  # in the shard dtype
    lengths: np.ndarray  # int64 ids per document, end-of-text included
    text_bytes: np.ndarray  # int64 UTF-8 bytes of each document's text
    ends: np.ndarray  # int64 input offset just after each document (bytes, or rows)
    next_lines: np.ndarray  # int64 line (or row) number of the record after each document
    input_index: int
    skips: list[Skip]
    disk_bytes: int

    def position_after(self, i: int) -> Position:
        return Position(self.input_index, int(self.ends[i]), int(self.next_lines[i]))


def encode_texts(tok: Tokenizer, texts: Sequence[str], settings: ShardSettings) -> tuple[np.ndarray, np.ndarray]:
    """Ids of `texts` in the shard dtype, the end-of-text id after each, and their lengths."""
    eot = np.array([settings.eot_id], np.uint32).tobytes()
    parts = []
    lengths = np.empty(len(texts), np.int64)
    encode = tok.encode_to_bytes
    for i, text in enumerate(texts):
        ids = encode(text)
        parts.append(ids)
        parts.append(eot)
        lengths[i] = len(ids) // 4 + 1
    ids32 = np.frombuffer(b"".join(parts), np.uint32)
    if settings.dtype == "uint16":
        return ids32.astype("<u2"), lengths
    return ids32.astype("<u4", copy=False), lengths


@dataclasses.dataclass(frozen=True)
class Unit:
    """One unit of work: whole lines (or rows, or one whole file) of one input.

    The payload is the unit's bytes (or its rows), or None when the worker reads `length`
    bytes at `start` of the file itself (uncompressed files: the reading is spread over the
    workers, and the main process only finds where lines end)."""

    input_index: int
    path: str
    kind: str  # "jsonl", "lines", "file", "rows", "empty", "encoded"
    start: int  # input offset of the payload (bytes, or rows for Parquet)
    start_line: int  # 1-based line (or row) number of the first record; 0: not counted
    payload: Any  # bytes, a list of str/None for rows, or None: read by the worker
    disk_bytes: int
    field: str = "text"
    on_error: str = "fail"
    length: int = 0  # bytes to read when the payload is None
    row_group: int = -1  # the Parquet row group whose rows from `start` on are the payload


class _Records:
    """The documents found in a unit, where the input continues after each, and what was
    skipped; a bad record raises CorpusError unless the unit asks for skipping."""

    def __init__(self, unit: Unit):
        self.unit = unit
        self.texts: list[str] = []
        self.ends: list[int] = []
        self.next_lines: list[int] = []
        self.skips: list[Skip] = []

    def add(self, text: str, end: int, next_line: int) -> None:
        self.texts.append(text)
        self.ends.append(end)
        self.next_lines.append(next_line)

    line_offset: Callable[[], int] | None = None  # lines before the unit, when not yet known

    def bad(self, line: int | None, reason: str, message: str) -> None:
        if self.unit.on_error != "skip":
            if line is not None and self.line_offset is not None:
                line += self.line_offset()
            raise CorpusError(self.unit.path, line, message)
        self.skips.append(Skip(reason, len(self.texts)))


def _lines_before(unit: Unit) -> int:
    """Lines of the file before the unit (counted only to report an error)."""
    lines = 0
    with open(unit.path, "rb") as f:
        left = unit.start
        while left > 0:
            block = f.read(min(left, 16 << 20))
            if not block:
                break
            lines += block.count(b"\n")
            left -= len(block)
    return lines


def records_of(unit: Unit) -> _Records:
    """The documents of a unit (read from its file first when the payload is not in it)."""
    if unit.payload is None and unit.row_group >= 0:
        import pyarrow.parquet as pq

        pf = pq.ParquetFile(unit.path)
        first = sum(pf.metadata.row_group(g).num_rows for g in range(unit.row_group))
        values = pf.read_row_group(unit.row_group, columns=[unit.field]).column(0).to_pylist()
        unit = dataclasses.replace(unit, payload=values[unit.start - first :])
    elif unit.payload is None:
        with open(unit.path, "rb") as f:
            f.seek(unit.start)
            unit = dataclasses.replace(unit, payload=f.read(unit.length))
    return _records(unit)


def _records(unit: Unit) -> _Records:
    found = _Records(unit)
    if unit.kind == "empty":
        found.bad(None, "empty_file", "empty file (no documents)")
    elif unit.kind == "rows":
        for i, value in enumerate(unit.payload):
            row = unit.start_line + i
            if isinstance(value, str):
                found.add(value, unit.start + i + 1, row + 1)
            else:
                what = "missing" if value is None else f"not a string ({type(value).__name__})"
                found.bad(None, "missing_field", f"row {row}: {unit.field!r} is {what}")
    elif unit.kind == "file":
        try:
            found.add(unit.payload.decode("utf-8"), unit.start + len(unit.payload), 1)
        except UnicodeDecodeError as e:
            line = unit.start_line + unit.payload.count(b"\n", 0, e.start)
            found.bad(line, "not_utf8", f"not valid UTF-8 (byte 0x{unit.payload[e.start]:02x})")
    else:
        data: bytes = unit.payload
        known = unit.start_line > 0
        pos, line = 0, unit.start_line if known else 1  # else counted from the unit's start
        if not known:
            found.line_offset = functools.partial(_lines_before, unit)
        while pos < len(data):
            nl = data.find(b"\n", pos)
            end = len(data) if nl < 0 else nl + 1
            raw = data[pos:end]
            if not raw.isspace():
                text = _record_text(unit, raw, line, found)
                if text is not None:
                    found.add(text, unit.start + end, line + 1 if known else 0)
            pos = end
            line += 1
    return found


def _record_text(unit: Unit, raw: bytes, line: int, found: _Records) -> str | None:
    try:
        decoded = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        found.bad(line, "not_utf8", f"not valid UTF-8 (byte 0x{raw[e.start]:02x} at column {e.start + 1})")
        return None
    if unit.kind == "lines":
        return decoded.rstrip("\r\n")
    try:
        record = json.loads(decoded)
    except ValueError as e:
        found.bad(line, "invalid_json", f"not JSON ({e})")
        return None
    if not isinstance(record, dict):
        found.bad(line, "missing_field", f"no field {unit.field!r}: the line is a JSON {type(record).__name__}, not an object")
        return None
    value = record.get(unit.field)
    if not isinstance(value, str):
        what = "missing" if value is None else f"not a string but a {type(value).__name__}"
        found.bad(line, "missing_field", f"field {unit.field!r} is {what}")
        return None
    if b"\\ud" in raw or b"\\uD" in raw:  # an escaped lone surrogate is JSON but not text
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            found.bad(line, "not_utf8", f"field {unit.field!r} holds an unpaired surrogate escape")
            return None
    return value


def encode_unit(source: ModelSource, settings: ShardSettings, unit: Unit) -> Encoded:
    """Read, check and encode one unit. Runs in a worker: a process of the pool, a Dask
    worker, or the calling process."""
    found = records_of(unit)
    tokens, lengths = encode_texts(source.load(), found.texts, settings)
    sizes = np.fromiter((len(t.encode("utf-8")) for t in found.texts), np.int64, len(found.texts))
    disk = unit.disk_bytes if unit.disk_bytes else int(sizes.sum())
    return Encoded(tokens, lengths, sizes, np.asarray(found.ends, np.int64), np.asarray(found.next_lines, np.int64),
                   unit.input_index, found.skips, disk)


# ---------------------------------------------------------------------------------------------
# Reading inputs into units


_COMPRESSIONS = {".gz": "gzip", ".zst": "zstd", ".zstd": "zstd"}
_FORMATS = {".jsonl": "jsonl", ".ndjson": "jsonl", ".json": "jsonl", ".parquet": "parquet"}


def input_format(path: str, declared: str = "auto") -> tuple[str, str | None]:
    """(format, compression) of an input file: text, jsonl or parquet; gzip, zstd or None."""
    p = Path(path)
    compression = _COMPRESSIONS.get(p.suffix.lower())
    stem_suffix = Path(p.stem).suffix.lower() if compression else p.suffix.lower()
    fmt = declared if declared != "auto" else _FORMATS.get(stem_suffix, "text")
    if fmt not in ("text", "jsonl", "parquet"):
        raise ValueError(f"unknown input format {fmt!r} (text, jsonl or parquet)")
    return fmt, compression


def expand_inputs(paths: Iterable[str | os.PathLike]) -> list[str]:
    """Files named, and the files under folders named, in sorted order."""
    files: list[str] = []
    for p in map(Path, paths):
        if p.is_dir():
            files.extend(str(f) for f in sorted(p.rglob("*")) if f.is_file() and not f.name.startswith("."))
        elif p.exists() or str(p) == "-":  # a file, or a named pipe
            files.append(str(p))
        else:
            raise CorpusError(str(p), None, "no such file")
    return files


class _CountingReader(io.RawIOBase):
    """Counts the bytes read from the file on disk (the progress of compressed inputs)."""

    def __init__(self, raw):
        self.raw, self.count = raw, 0

    def readable(self):
        return True

    def readinto(self, buffer):
        n = self.raw.readinto(buffer)
        self.count += n or 0
        return n


def _open_decompressed(path: str, compression: str | None):
    raw = sys.stdin.buffer if path == "-" else open(path, "rb", buffering=0)
    counter = _CountingReader(raw)
    if compression == "gzip":
        return gzip.GzipFile(fileobj=io.BufferedReader(counter, 1 << 20)), counter
    if compression == "zstd":
        try:
            import zstandard
        except ImportError as e:
            raise CorpusError(path, None, "reading .zst needs the zstandard package (pip install zstandard)") from e
        return zstandard.ZstdDecompressor().stream_reader(counter, read_size=1 << 20), counter
    return counter, counter


def _read_fully(stream, n: int) -> bytes:
    parts = []
    while n > 0:
        block = stream.read(min(n, 1 << 22))
        if not block:
            break
        parts.append(block)
        n -= len(block)
    return b"".join(parts)


def _line_units(index: int, path: str, fmt: str, compression: str | None, start: int, start_line: int,
                text_docs: str, field: str, on_error: str) -> Iterator[Unit]:
    stream, counter = _open_decompressed(path, compression)
    try:
        if start:  # resuming: on to where the last finished shard ended
            if compression is None and counter.raw.seekable():
                counter.raw.seek(start)
            else:  # a pipe, or decompressed bytes: read past them
                _read_fully(stream, start)
        kind = "jsonl" if fmt == "jsonl" else ("lines" if text_docs == "line" else "file")
        offset, line, carry, seen = start, start_line, b"", start > 0
        last_count = counter.count
        while True:
            # One read: from a pipe it returns what has arrived, so a slow producer's lines
            # are encoded (and shards written) as they come.
            block = stream.read(CHUNK_BYTES) if kind != "file" else stream.read()
            if block is None:
                block = b""
            if not block and not carry:
                break
            seen = seen or bool(block)
            data = carry + block
            cut = len(data) if not block or kind == "file" else data.rfind(b"\n") + 1
            if cut == 0:  # no line end yet: a line longer than a chunk
                carry = data
                continue
            payload, carry = data[:cut], data[cut:]
            disk = counter.count - last_count
            last_count = counter.count
            yield Unit(index, path, kind, offset, line, payload, disk, field, on_error)
            offset += len(payload)
            line += payload.count(b"\n")
            if kind == "file":
                break
        if not seen:
            yield Unit(index, path, "empty", 0, 0, b"", counter.count, field, on_error)
    finally:
        if path != "-":
            counter.raw.close()


def _range_units(index: int, path: str, kind: str, start: int, field: str, on_error: str) -> Iterator[Unit]:
    """Units of an uncompressed file as byte ranges ending at line ends, for workers to read."""
    size = os.path.getsize(path)
    if size == 0:
        yield Unit(index, path, "empty", 0, 0, b"", 0, field, on_error)
        return
    if kind == "file":
        if start < size:
            yield Unit(index, path, "file", 0, 1, None, size, field, on_error, size)
        return
    with open(path, "rb") as f:
        pos = start
        while pos < size:
            end = min(pos + CHUNK_BYTES, size)
            f.seek(end)
            while end < size:  # on to the end of the line
                block = f.read(1 << 16)
                nl = block.find(b"\n")
                end = min(size, end + (nl + 1 if nl >= 0 else len(block)))
                if nl >= 0 or not block:
                    break
            yield Unit(index, path, kind, pos, 1 if pos == 0 else 0, None, end - pos, field, on_error, end - pos)
            pos = end


def _parquet_units(index: int, path: str, start: int, field: str, on_error: str) -> Iterator[Unit]:
    try:
        import pyarrow.parquet as pq
    except ImportError as e:
        raise CorpusError(path, None, "reading Parquet needs pyarrow (pip install pyarrow)") from e
    try:
        pf = pq.ParquetFile(path)
    except Exception as e:
        raise CorpusError(path, None, f"not a Parquet file ({e})") from e
    if field not in pf.schema_arrow.names:
        raise CorpusError(path, None, f"no column {field!r} (columns: {', '.join(pf.schema_arrow.names)})")
    rows = pf.metadata.num_rows
    if rows == 0:
        yield Unit(index, path, "empty", 0, 0, [], os.path.getsize(path), field, on_error)
        return
    size = os.path.getsize(path)
    row = 0
    for group in range(pf.metadata.num_row_groups):  # one unit per row group, read by the worker
        n = pf.metadata.row_group(group).num_rows
        if row + n > start and n:
            first = max(row, start)
            yield Unit(index, path, "rows", first, first + 1, None, size * (row + n - first) // rows, field,
                       on_error, row_group=group)
        row += n


@dataclasses.dataclass(frozen=True)
class Position:
    """Where in the inputs the next document begins."""

    input_index: int = 0
    offset: int = 0
    line: int = 1


def read_units(files: Sequence[str], position: Position = Position(), *, input_format_name: str = "auto",
               text_docs: str = "file", field: str = "text", on_error: str = "fail") -> Iterator[Unit]:
    """The units of work of `files` in order, from `position` on."""
    for index in range(position.input_index, len(files)):
        path = files[index]
        start, line = (position.offset, position.line) if index == position.input_index else (0, 1)
        fmt, compression = input_format(path, input_format_name)
        kind = "jsonl" if fmt == "jsonl" else ("lines" if text_docs == "line" else "file")
        if fmt == "parquet":
            yield from _parquet_units(index, path, start, field, on_error)
        elif compression is None and path != "-" and os.path.isfile(path):
            yield from _range_units(index, path, kind, start, field, on_error)
        else:
            yield from _line_units(index, path, fmt, compression, start, line, text_docs, field, on_error)


# ---------------------------------------------------------------------------------------------
# Writing shards


def _fsync_dir(directory: Path) -> None:
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _temporary_name(path: Path) -> Path:
    return path.with_name(f".{path.name}.tmp-{os.getpid()}")


def _write_temporary(path: Path, parts: Iterable[bytes | memoryview]) -> tuple[Path, str]:
    """Write `parts` under a temporary name beside `path` and flush them to disk; returns
    that name and the SHA-256 of the bytes. On failure nothing is left behind."""
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = _temporary_name(path)
    digest = hashlib.sha256()
    try:
        with open(tmp, "wb") as f:
            for part in parts:
                f.write(part)
                digest.update(part)
            f.flush()
            os.fsync(f.fileno())
    except BaseException as e:
        tmp.unlink(missing_ok=True)
        if isinstance(e, OSError) and e.filename is None:  # a failed write names no file
            raise OSError(e.errno, f"cannot write {path}: {e.strerror}") from e
        raise
    return tmp, digest.hexdigest()


def _write_file_atomically(path: Path, data: bytes) -> str:
    tmp, digest = _write_temporary(path, [data])
    os.replace(tmp, path)
    _fsync_dir(path.parent)
    return digest


def _npy_header(dtype: np.dtype, n: int) -> bytes:
    buffer = io.BytesIO()
    np.lib.format.write_array_header_1_0(buffer, {"descr": dtype.str, "fortran_order": False, "shape": (n,)})
    return buffer.getvalue()


def shard_file_names(settings: ShardSettings, index: int) -> tuple[str, str]:
    """(ids file, offsets file) of shard number `index`."""
    stem = f"{settings.prefix}_{index:06d}"
    ext = "npy" if settings.file_format == "npy" else "bin"
    return f"{stem}.{ext}", f"{stem}.idx.{ext}"


def read_manifest(folder: str | os.PathLike) -> dict:
    return json.loads((Path(folder) / MANIFEST).read_text(encoding="utf-8"))


def load_shard(folder: str | os.PathLike, index: int) -> tuple[np.ndarray, np.ndarray]:
    """(ids, document offsets) of finished shard number `index`, memory-mapped."""
    folder = Path(folder)
    manifest = read_manifest(folder)
    shard = manifest["shards"][index]
    if manifest["file_format"] == "npy":
        return np.load(folder / shard["name"], mmap_mode="r"), np.load(folder / shard["index"], mmap_mode="r")
    dtype = "<u2" if manifest["dtype"] == "uint16" else "<u4"
    return (np.memmap(folder / shard["name"], dtype=dtype, mode="r"),
            np.memmap(folder / shard["index"], dtype="<i8", mode="r"))


def _add_counts(into: dict[str, int], counts: dict[str, int]) -> None:
    for key, n in counts.items():
        into[key] = into.get(key, 0) + n


class ShardWriter:
    """Cuts the ordered stream of encoded documents into shards and writes them, and the
    manifest after each one. Shards are written by a thread of their own while the next one
    fills, so a run holds at most two shards in memory.

    The manifest's totals and each shard's `next` position describe the input up to the end of
    the shard's last document; records skipped after it belong to the next shard, so a rerun
    from that position counts everything exactly once.
    """

    def __init__(self, folder: Path, identity: dict, settings: ShardSettings, *, overwrite: bool = False,
                 command: list[str] | None = None):
        self.folder = folder
        self.settings = settings
        self.identity = identity
        self.manifest = self._open(overwrite, command)
        self.resumed_from = len(self.manifest["shards"])
        self.parts: list[np.ndarray] = []
        self.lengths: list[np.ndarray] = []
        self.count = 0
        self.text_bytes = 0
        self.skipped_in_shard: dict[str, int] = {}  # before the shard's last document
        self.skipped_after: dict[str, int] = {}  # after it
        self.end: Position | None = None
        self.next_index = self.resumed_from
        # The thread writing a shard, and a lock it holds until it has finished.
        self._writing: tuple[threading.Thread, threading.Lock] | None = None
        self._write_error: BaseException | None = None

    # -- the output folder

    def _open(self, overwrite: bool, command: list[str] | None) -> dict:
        folder = self.folder
        folder.mkdir(parents=True, exist_ok=True)
        path = folder / MANIFEST
        if path.is_file():
            try:
                old = json.loads(path.read_text(encoding="utf-8"))
            except ValueError:
                old = None
            if not isinstance(old, dict) or old.get("format") != FORMAT_NAME:
                raise OutputFolderError(f"{folder}: its {MANIFEST} is not a manifest of velkorin shards; "
                                        "choose another folder")
            if old.get("identity") == self.identity:
                self._check_finished(old)
                self._remove_temporaries()
                return old
            if not overwrite:
                mine, theirs = self.identity, old.get("identity") or {}
                differs = " and ".join(k for k in mine if mine[k] != theirs.get(k))
                raise OutputFolderError(
                    f"{folder} holds a different run (its {differs} differ from this one's); "
                    "choose another folder, or pass --overwrite to replace that run")
            self._remove_run(old)
        else:
            found = sorted(p.name for p in folder.iterdir())
            if found:
                listed = ", ".join(found[:3]) + (", ..." if len(found) > 3 else "")
                raise OutputFolderError(f"{folder} is not empty and holds no velkorin run ({listed}); "
                                        "choose an empty or new folder")
        return {
            "format": FORMAT_NAME,
            "version": FORMAT_VERSION,
            "model": self.identity["model"],
            "dtype": self.settings.dtype,
            "byte_order": "little",
            "file_format": self.settings.file_format,
            "eot_id": self.settings.eot_id,
            "shard_tokens": self.settings.shard_tokens,
            "command": command,
            "identity": self.identity,
            "complete": False,
            "totals": {"documents": 0, "tokens": 0, "text_bytes": 0, "skipped": {}},
            "shards": [],
        }

    def _check_finished(self, manifest: dict) -> None:
        for shard in manifest["shards"]:
            for name, size in ((shard["name"], shard["bytes"]), (shard["index"], shard["index_bytes"])):
                p = self.folder / name
                if not p.is_file() or p.stat().st_size != size:
                    raise OutputFolderError(f"{p}: a finished shard of this run is missing or has the wrong "
                                            "size; pass --overwrite to start the run again")

    def _remove_temporaries(self) -> None:
        for p in self.folder.glob(".*.tmp-*"):
            p.unlink(missing_ok=True)

    def _remove_run(self, manifest: dict) -> None:
        for shard in manifest.get("shards", ()):
            for name in (shard.get("name"), shard.get("index")):
                if name and "/" not in name:
                    (self.folder / name).unlink(missing_ok=True)
        # Shards written after the last manifest update (an interrupted run) are ours too.
        settings = manifest.get("identity", {}).get("settings", {})
        prefix = settings.get("prefix", "shard")
        for p in self.folder.glob(f"{prefix}_[0-9][0-9][0-9][0-9][0-9][0-9].*"):
            p.unlink()
        self._remove_temporaries()
        (self.folder / MANIFEST).unlink()

    @property
    def position(self) -> Position:
        """Where the input continues after the last finished shard."""
        shards = self.manifest["shards"]
        return Position(**shards[-1]["next"]) if shards else Position()

    # -- documents in, shards out

    def add(self, result: Encoded) -> None:
        """Append the documents of the next unit."""
        lengths = result.lengths
        skips = deque(result.skips)
        n = len(lengths)
        doc = tok = 0
        while doc < n:
            fit = int(np.searchsorted(np.cumsum(lengths[doc:]), self.settings.shard_tokens - self.count, "right"))
            if fit == 0 and self.count == 0:
                fit = 1  # a document longer than a shard gets a shard of its own
            if fit == 0:
                self._close()
                continue
            take = int(lengths[doc : doc + fit].sum())
            self.parts.append(result.tokens[tok : tok + take])
            self.lengths.append(lengths[doc : doc + fit])
            self.text_bytes += int(result.text_bytes[doc : doc + fit].sum())
            self.count += take
            # Skips before the last document taken now precede the shard's end.
            _add_counts(self.skipped_in_shard, self.skipped_after)
            self.skipped_after = {}
            while skips and skips[0].docs_before < doc + fit:
                _add_counts(self.skipped_in_shard, {skips.popleft().reason: 1})
            doc += fit
            tok += take
            self.end = result.position_after(doc - 1)
        for skip in skips:
            _add_counts(self.skipped_after, {skip.reason: 1})

    def _close(self) -> None:
        """Hand the current shard to the writing thread (after the previous one is written),
        so that encoding goes on while a shard is hashed, written and flushed."""
        shard = _PendingShard(self.next_index, self.parts, np.concatenate(self.lengths), self.count, self.text_bytes,
                              self.skipped_in_shard, self.end)
        self.next_index += 1
        self.parts, self.lengths, self.count, self.text_bytes = [], [], 0, 0
        self.skipped_in_shard = {}
        self.settle()
        # A Ctrl-C inside start() could leave it unknown whether the thread runs: settle()
        # would then wait for ever, or not wait for a thread that is writing.
        with _interrupts_held():
            written = threading.Lock()
            written.acquire()
            thread = threading.Thread(target=self._write_in_thread, args=(shard, written),
                                      name="velkorin shard writer")
            thread.start()
            self._writing = (thread, written)

    def settle(self) -> None:
        """Wait for the shard being written; raise what its writing raised. A Ctrl-C in the
        wait leaves the shard in writing, and settle() can wait for it again."""
        if self._writing is not None:
            # Not Thread.join, nor an Event: Python 3.11 and 3.12 take a join interrupted by
            # Ctrl-C for the end of the thread (a second join, or the interpreter's exit, then
            # no longer waits for the shard still being written), and an interrupt can leave
            # the lock of an Event held. Entering a plain lock is either done or not.
            thread, written = self._writing
            with written:
                pass
            thread.join()
            self._writing = None
        if self._write_error is not None:
            error, self._write_error = self._write_error, None
            raise error

    def _write_in_thread(self, shard: _PendingShard, written: threading.Lock) -> None:
        try:
            self._write(shard)
        except BaseException as e:  # raised in the main thread by settle()
            self._write_error = e
        finally:
            written.release()

    def _write(self, shard: _PendingShard) -> None:
        name, index_name = shard_file_names(self.settings, shard.index)
        offsets = np.zeros(len(shard.lengths) + 1, "<i8")
        np.cumsum(shard.lengths, out=offsets[1:])
        dtype = self.settings.numpy_dtype
        npy = self.settings.file_format == "npy"
        index_parts = [_npy_header(offsets.dtype, len(offsets))] if npy else []
        index_parts.append(offsets.tobytes())
        data_parts = [_npy_header(dtype, shard.count)] if npy else []
        data_parts += [memoryview(np.ascontiguousarray(p, dtype)).cast("B") for p in shard.parts]
        # Both files whole on disk before either gets its final name.
        data_tmp = index_tmp = None
        try:
            data_tmp, digest = _write_temporary(self.folder / name, data_parts)
            index_tmp, _ = _write_temporary(self.folder / index_name, index_parts)
            os.replace(data_tmp, self.folder / name)
            os.replace(index_tmp, self.folder / index_name)
            _fsync_dir(self.folder)
        except BaseException:
            for tmp in (data_tmp, index_tmp):
                if tmp is not None:
                    tmp.unlink(missing_ok=True)
            raise
        totals = self.manifest["totals"]
        totals["documents"] += len(shard.lengths)
        totals["tokens"] += shard.count
        totals["text_bytes"] += shard.text_bytes
        _add_counts(totals["skipped"], shard.skipped)
        self.manifest["shards"].append({
            "name": name,
            "index": index_name,
            "documents": len(shard.lengths),
            "tokens": shard.count,
            "bytes": sum(len(p) for p in data_parts),
            "index_bytes": sum(len(p) for p in index_parts),
            "sha256": digest,
            "next": dataclasses.asdict(shard.end),
        })
        self._save_manifest()

    def _save_manifest(self) -> None:
        text = json.dumps(self.manifest, indent=1, ensure_ascii=False) + "\n"
        _write_file_atomically(self.folder / MANIFEST, text.encode("utf-8"))

    def finish(self) -> None:
        """Write the last shard and mark the run complete."""
        if self.count:
            self._close()
        self.settle()
        totals = self.manifest["totals"]
        _add_counts(totals["skipped"], self.skipped_in_shard)
        _add_counts(totals["skipped"], self.skipped_after)
        self.skipped_in_shard, self.skipped_after = {}, {}
        self.manifest["complete"] = True
        self._save_manifest()


@contextlib.contextmanager
def _interrupts_held() -> Iterator[None]:
    """Runs the block with Ctrl-C held back, and delivers a Ctrl-C that came meanwhile on
    leaving it: for steps that must not stop half-way. Only the main thread is interrupted,
    so elsewhere this does nothing."""
    main = threading.current_thread() is threading.main_thread()
    previous = signal.getsignal(signal.SIGINT) if main else None
    if previous is None:  # not the main thread, or a handler Python cannot put back
        yield
        return
    held: list[tuple] = []
    signal.signal(signal.SIGINT, lambda *frame: held.append(frame))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if held and callable(previous):
        previous(*held[0])


@dataclasses.dataclass
class _PendingShard:
    index: int
    parts: list[np.ndarray]
    lengths: np.ndarray
    count: int
    text_bytes: int
    skipped: dict[str, int]  # records skipped before the shard's last document
    end: Position  # where the input continues after it


# ---------------------------------------------------------------------------------------------
# Engines: where the units are encoded


class Engine:
    """Runs `encode_unit` on units, with results taken back in input order. This one runs
    them in the calling process."""

    window = 1  # units in flight

    def start(self, source: ModelSource, settings: ShardSettings) -> None:
        self.source, self.settings = source, settings

    def submit(self, unit: Unit) -> Any:
        return encode_unit(self.source, self.settings, unit)

    def result(self, handle: Any) -> Encoded:
        return handle

    def ready(self, handle: Any) -> bool:
        return True

    def stop(self) -> None:
        pass

    def results(self, units: Iterable[Unit]) -> Iterator[Encoded]:
        """Results of `units` in input order, with at most `window` in flight, so that memory
        stays bounded whatever the corpus size; finished ones are taken as soon as they are
        first in line."""
        pending: deque = deque()
        for unit in units:
            pending.append(self.submit(unit))
            while pending and (len(pending) >= self.window or self.ready(pending[0])):
                yield self.result(pending.popleft())
        while pending:
            yield self.result(pending.popleft())


_worker_job: tuple[ModelSource, ShardSettings] | None = None


def _worker_start(source: ModelSource, settings: ShardSettings) -> None:
    global _worker_job
    # Ctrl-C reaches the whole process group: the main process stops the pool in order, and
    # a worker dying of it in the middle would leave the pool broken and the shutdown hanging.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _worker_job = (source, settings)
    source.load()


def _worker_encode(unit: Unit) -> Encoded:
    source, settings = _worker_job
    return encode_unit(source, settings, unit)


class PoolEngine(Engine):
    """An engine whose units run in a pool of workers elsewhere (processes here, a cluster):
    subclasses give `_send(unit)` -> a future, `_take(future)` -> its result, and `_close()`.

    A Ctrl-C must not land inside the pool's own code: raised there, between taking a lock and
    the block that releases it, it would leave the lock held, and the pool's thread, waiting
    for it, would never let stop() finish. Every call into the pool holds Ctrl-C back; the
    waits in between can be interrupted: each finished unit writes a byte to a pipe, from the
    pool's thread, and result() waits on that pipe rather than on the future, whose locks an
    interrupt could leave held."""

    def start(self, source, settings):
        super().start(source, settings)
        self._finished, self._finishing = os.pipe()
        os.set_blocking(self._finishing, False)
        # Units still running at stop() (a cluster the engine does not own goes on with them)
        # finish later: their byte must not go to a descriptor closed, or reused, meanwhile.
        self._pipe_lock = threading.Lock()

    def _send(self, unit: Unit) -> Any:
        raise NotImplementedError

    def _take(self, future: Any) -> Encoded:
        return future.result()

    def _close(self) -> None:
        raise NotImplementedError

    def submit(self, unit):
        with _interrupts_held():
            future = self._send(unit)
            future.add_done_callback(self._wake)
        return future

    def _wake(self, future):
        with self._pipe_lock:
            if self._finishing is None:
                return
            try:
                os.write(self._finishing, b".")
            except BlockingIOError:  # the pipe is full: its reader is woken anyway
                pass

    def result(self, handle):
        while True:
            with _interrupts_held():
                if handle.done():
                    return self._take(handle)
            select.select([self._finished], [], [])
            os.read(self._finished, 4096)

    def ready(self, handle):
        with _interrupts_held():
            return handle.done()

    def stop(self):
        with _interrupts_held():
            self._close()
            with self._pipe_lock:
                os.close(self._finished)
                os.close(self._finishing)
                self._finishing = None


class ProcessEngine(PoolEngine):
    """Worker processes on this machine; the model reaches each one pickled, with its bytes."""

    def __init__(self, workers: int):
        self.workers = workers
        self.window = 2 * workers + 2

    def start(self, source, settings):
        import concurrent.futures
        import multiprocessing

        super().start(source, settings)
        # Forking is ten times faster to start than a fork server, and safe while this process
        # has no other thread (a thread holding a lock at the fork would leave it held in the
        # child); otherwise the workers come from a fork server.
        context = multiprocessing.get_context("fork" if threading.active_count() == 1 else "forkserver")
        self.pool = concurrent.futures.ProcessPoolExecutor(
            self.workers, mp_context=context, initializer=_worker_start, initargs=(source, settings))
        self.pool.submit(int).result()  # the workers start now, while no other thread runs

    def _send(self, unit):
        return self.pool.submit(_worker_encode, unit)

    def _close(self):
        self.pool.shutdown(wait=True, cancel_futures=True)


def default_workers() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def engine_for(workers: int | None) -> Engine:
    """The calling process for one worker, a process pool for more (None or 0: one per CPU)."""
    workers = default_workers() if not workers else workers
    return Engine() if workers == 1 else ProcessEngine(workers)


# ---------------------------------------------------------------------------------------------
# Runs


class _Progress:
    def __init__(self, total: int | None, quiet: bool):
        self.bar = None
        self.tokens = 0
        self.start = time.perf_counter()
        if quiet:
            return
        try:
            from tqdm import tqdm
        except ImportError:
            return
        self.bar = tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1000, desc="tokenize",
                        dynamic_ncols=True, smoothing=0.1, file=sys.stderr)

    def update(self, disk_bytes: int, tokens: int) -> None:
        self.tokens += tokens
        if self.bar is not None:
            elapsed = max(time.perf_counter() - self.start, 1e-9)
            self.bar.set_postfix_str(f"{self.tokens / elapsed / 1e6:.2f}M tokens/s", refresh=False)
            self.bar.update(disk_bytes)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


@dataclasses.dataclass
class RunSummary:
    output: str
    shards: int
    documents: int
    tokens: int
    text_bytes: int
    skipped: dict[str, int]
    seconds: float
    resumed_from: int  # shards that a previous run had finished
    dtype: str
    eot_id: int
    text_bytes_now: int = 0  # text bytes encoded by this call (not by the runs it resumed)
    already_complete: bool = False  # a finished run was found and left as it was


def run_units(units_from: Callable[[Position], Iterable[Unit]], source: ModelSource, settings: ShardSettings,
              output: str | os.PathLike, inputs: dict, *, workers: int | None = None, engine: Engine | None = None,
              overwrite: bool = False, quiet: bool = True, total_bytes: int | None = None,
              bytes_before: Callable[[Position], int] | None = None, command: list[str] | None = None) -> RunSummary:
    """The shards of the units that `units_from(position)` yields, from where a previous run
    into `output` stopped. `inputs` describes the corpus in the manifest (a different
    description is a different run); `total_bytes` and `bytes_before` scale the progress bar."""
    started = time.perf_counter()
    identity = {"model": source.describe(), "settings": dataclasses.asdict(settings), "inputs": inputs}
    writer = ShardWriter(Path(output), identity, settings, overwrite=overwrite, command=command)
    already_complete = writer.manifest["complete"]
    encoded_bytes = 0
    if not already_complete:
        engine = engine or engine_for(workers)
        start = writer.position
        engine.start(source, settings)  # before the progress bar starts its thread
        progress = _Progress(total_bytes, quiet)
        if bytes_before is not None:
            progress.update(bytes_before(start), 0)
        try:
            for result in engine.results(units_from(start)):
                writer.add(result)
                encoded_bytes += int(result.text_bytes.sum())
                progress.update(result.disk_bytes, int(result.lengths.sum()))
            writer.finish()
        except BaseException:
            engine.stop()
            progress.close()
            try:
                writer.settle()  # a shard being written when the run fails is finished and recorded
            except BaseException:
                pass  # the first error is the one to report
            raise
        engine.stop()
        progress.close()
    totals = writer.manifest["totals"]
    return RunSummary(str(output), len(writer.manifest["shards"]), totals["documents"], totals["tokens"],
                      totals["text_bytes"], dict(totals["skipped"]), time.perf_counter() - started,
                      writer.resumed_from, settings.dtype, settings.eot_id, encoded_bytes, already_complete)


def tokenize_files(paths: Iterable[str | os.PathLike], output: str | os.PathLike, *,
                   model: str | ModelSource | None = None, eot: int | str | None = None,
                   shard_tokens: int = DEFAULT_SHARD_TOKENS, file_format: str = "npy",
                   input_format_name: str = "auto", text_docs: str = "file", field: str = "text",
                   on_error: str = "fail", workers: int | None = None, engine: Engine | None = None,
                   overwrite: bool = False, quiet: bool = True, command: list[str] | None = None) -> RunSummary:
    """Shards of the documents of `paths` (files, or folders of files) in the folder `output`.

    Text files are one document each (`text_docs="file"`) or one per line ("line"); JSONL has
    one document per line under `field`; Parquet one per row of the column `field`; .gz and
    .zst inputs are decompressed. Bad input raises CorpusError naming the file and line, or
    is skipped and counted with `on_error="skip"`. Calling it again after an interruption
    continues from the last finished shard; a finished run is left as it is.
    """
    if on_error not in ("fail", "skip"):
        raise ValueError(f"on_error must be 'fail' or 'skip', not {on_error!r}")
    if text_docs not in ("file", "line"):
        raise ValueError(f"text_docs must be 'file' or 'line', not {text_docs!r}")
    source = model if isinstance(model, ModelSource) else resolve_model(model)
    settings = ShardSettings.for_model(source, eot, shard_tokens=shard_tokens, file_format=file_format)
    paths = [str(p) for p in paths]
    files = expand_inputs(paths)
    if not files:
        raise CorpusError(", ".join(paths) or "(no inputs)", None, "no input files")
    described = []
    for f in files:
        fmt, compression = input_format(f, input_format_name)
        described.append({"path": "-" if f == "-" else os.path.abspath(f),
                          "bytes": None if f == "-" else os.path.getsize(f),
                          "format": fmt, "compression": compression})
    inputs = {"files": described, "text_docs": text_docs, "field": field, "on_error": on_error}

    def units_from(position: Position) -> Iterator[Unit]:
        return read_units(files, position, input_format_name=input_format_name, text_docs=text_docs,
                          field=field, on_error=on_error)

    sizes = [d["bytes"] for d in described]

    def bytes_before(position: Position) -> int:
        # Exact for uncompressed files; a compressed one's offset counts decompressed bytes.
        known = [s or 0 for s in sizes[: position.input_index]]
        here = sizes[position.input_index] if position.input_index < len(sizes) else 0
        return sum(known) + min(position.offset, here or 0)

    return run_units(units_from, source, settings, output, inputs, workers=workers, engine=engine,
                     overwrite=overwrite, quiet=quiet, total_bytes=None if None in sizes else sum(sizes),
                     bytes_before=bytes_before, command=command)


def text_units(texts: Iterable[str], name: str, position: Position, batch_texts: int = 1024) -> Iterator[Unit]:
    """Units of an iterable of texts, from the text at `position.offset` on."""
    iterator = iter(texts)
    for _ in range(position.offset):
        next(iterator, None)
    index = position.offset
    while True:
        batch = []
        for text in iterator:
            if not isinstance(text, str):
                raise CorpusError(name, None, f"item {index + len(batch)} is a {type(text).__name__}, not a str")
            batch.append(text)
            if len(batch) == batch_texts:
                break
        if not batch:
            return
        yield Unit(0, name, "rows", index, index, batch, 0)
        index += len(batch)


def write_shards(texts: Iterable[str], output: str | os.PathLike, *, model: str | ModelSource | None = None,
                 eot: int | str | None = None, shard_tokens: int = DEFAULT_SHARD_TOKENS,
                 file_format: str = "npy", workers: int | None = 1, engine: Engine | None = None,
                 overwrite: bool = False, quiet: bool = True, run_name: str = "texts") -> RunSummary:
    """Shards of an iterable of str, one document per text, in order.

    Calling it again after an interruption skips the texts already in finished shards (the
    iterable must yield the same texts again). `run_name` names the corpus in the manifest; a
    call with another name is a different run, refused in a folder that holds this one.
    """
    source = model if isinstance(model, ModelSource) else resolve_model(model)
    settings = ShardSettings.for_model(source, eot, shard_tokens=shard_tokens, file_format=file_format)
    return run_units(lambda position: text_units(texts, run_name, position), source, settings, output,
                     {"iterable": run_name}, workers=workers, engine=engine, overwrite=overwrite, quiet=quiet)


# ---------------------------------------------------------------------------------------------
# Documents encoded elsewhere (Spark, Ray, ...), written here


def encode_for_shards(source: ModelSource, settings: ShardSettings, texts: Sequence[str]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(ids with the end-of-text id after each text, ids per text, UTF-8 bytes per text): what
    a worker of another engine returns for `write_encoded_shards`."""
    tokens, lengths = encode_texts(source.load(), texts, settings)
    sizes = np.fromiter((len(t.encode("utf-8")) for t in texts), np.int64, len(texts))
    return tokens, lengths, sizes


class _Encoded(Engine):
    """The units already hold encoded documents."""

    def submit(self, unit: Unit) -> Encoded:
        tokens, lengths, sizes = unit.payload
        n = len(lengths)
        ends = np.arange(unit.start + 1, unit.start + n + 1, dtype=np.int64)
        return Encoded(np.asarray(tokens, self.settings.numpy_dtype), np.asarray(lengths, np.int64),
                       np.asarray(sizes, np.int64), ends, ends, 0, [], int(np.sum(sizes)))


def write_encoded_shards(batches: Iterable[tuple[Any, Any, Any]], output: str | os.PathLike, *,
                         source: ModelSource, settings: ShardSettings, run_name: str = "encoded",
                         overwrite: bool = False, quiet: bool = True) -> RunSummary:
    """Shards of documents encoded elsewhere by `encode_for_shards`, given in order as
    (ids, lengths, text bytes) batches. The shards are those `write_shards` makes of the same
    texts. Calling it again after an interruption skips the documents of finished shards (the
    batches must come again in the same order)."""

    def units_from(position: Position) -> Iterator[Unit]:
        done = 0  # documents before the current batch
        for tokens, lengths, sizes in batches:
            lengths = np.asarray(lengths, np.int64)
            n = len(lengths)
            if done + n > position.offset:
                skip = max(0, position.offset - done)
                first = int(lengths[:skip].sum())
                yield Unit(0, run_name, "encoded", done + skip, 0,
                           (np.asarray(tokens)[first:], lengths[skip:], np.asarray(sizes)[skip:]), 0)
            done += n

    return run_units(units_from, source, settings, output, {"iterable": run_name}, engine=_Encoded(),
                     overwrite=overwrite, quiet=quiet)
