"""tokenizer.json files made from OpenAI tiktoken encodings.

`get_cached_tokenizer_path(name)` is what `Tokenizer.from_tiktoken(name)` calls: it finds the
encoding's rank file, turns it into a byte-level BPE tokenizer.json that the loader accepts and
that gives tiktoken's ids, writes it once into the user's cache and returns its path.

The rank file is looked for offline first: the copy of r50k_base bundled with the package,
then tiktoken's own download cache, and only then the public URL. Every rank file, wherever it
comes from, must have the SHA-256 that tiktoken itself checks; one that does not is refused and
never converted or cached.

The conversion. tiktoken merges, inside each piece, the adjacent pair whose concatenation has
the lowest rank; a tokenizer.json merges the adjacent pair that comes first in its merge list.
The two agree when every token of rank r > 255 is listed, at position r - 256, as the one pair
that tiktoken's own merging of the token's bytes (using only ranks below r) ends with. The four
published rank files have exactly one such pair for every token, and the resulting merge lists
are the ones published for cl100k_base and o200k_base as gpt35turbo.json and gpt4o.json.
Should a rank file hold a token that this merging cannot reach, the file asks for whole-piece
lookup ("ignore_merges"), which is what tiktoken does before merging any piece.
"""

from __future__ import annotations

import base64
import hashlib
import json
import os
import tempfile
import urllib.error
import urllib.request
from pathlib import Path

__all__ = ["get_cached_tokenizer_path"]

DEFAULT_URL_BASE = "https://openaipublic.blob.core.windows.net/encodings"

# Bumped whenever the generated file changes, so that stale cache entries are not reused.
FORMAT_VERSION = 1

# The GPT-2 split pattern as tiktoken writes it for r50k_base and p50k_base is
#   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
# Its first seven alternatives match the same seven strings as '(?:[sdmt]|ll|ve|re), and at
# any one position at most one of them can match (they differ in their second character), so
# the two patterns cut every text identically. We write the grouped form: it is the pattern
# the loader knows and splits by hand instead of by regex.
_GPT2_PATTERN = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""

_CL100K_PATTERN = (
    r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"""
    r"""| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"""
)

_O200K_PATTERN = "|".join(
    [
        r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
        r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
        r"""\p{N}{1,3}""",
        r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""",
        r"""\s*[\r\n]+""",
        r"""\s+(?!\S)""",
        r"""\s+""",
    ]
)

ENCODINGS: dict[str, dict] = {
    "r50k_base": {
        "sha256": "306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930",
        "pattern": _GPT2_PATTERN,
        "special_tokens": {"<|endoftext|>": 50256},
    },
    "p50k_base": {
        "sha256": "94b5ca7dff4d00767bc256fdd1b27e5b17361d7b8a5f968547f9f23eb70d2069",
        "pattern": _GPT2_PATTERN,
        "special_tokens": {"<|endoftext|>": 50256},
    },
    "cl100k_base": {
        "sha256": "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7",
        "pattern": _CL100K_PATTERN,
        "special_tokens": {
            "<|endoftext|>": 100257,
            "<|fim_prefix|>": 100258,
            "<|fim_middle|>": 100259,
            "<|fim_suffix|>": 100260,
            "<|endofprompt|>": 100276,
        },
    },
    "o200k_base": {
        "sha256": "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d",
        "pattern": _O200K_PATTERN,
        "special_tokens": {"<|endoftext|>": 199999, "<|endofprompt|>": 200018},
    },
}

# tiktoken's "gpt2" encoding has the ranks, pattern and special token of r50k_base.
ALIASES = {"gpt2": "r50k_base"}

_BUNDLED = {"r50k_base": Path(__file__).resolve().parent / "data" / "r50k_base.tiktoken"}


def _byte_alphabet() -> list[str]:
    """The GPT-2 byte-to-character table: character of each byte value."""
    printable = [*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
    table = [""] * 256
    for b in printable:
        table[b] = chr(b)
    n = 0
    for b in range(256):
        if not table[b]:
            table[b] = chr(0x100 + n)
            n += 1
    return table


BYTE_ALPHABET = _byte_alphabet()


def _to_alphabet(token: bytes) -> str:
    return "".join([BYTE_ALPHABET[b] for b in token])


def parse_rank_file(data: bytes) -> dict[bytes, int]:
    """Ranks of a .tiktoken file: one base64 token, a space and its rank per line."""
    ranks: dict[bytes, int] = {}
    for lineno, line in enumerate(data.splitlines(), 1):
        if not line:
            continue
        try:
            token, rank = line.split()
            ranks[base64.b64decode(token, validate=True)] = int(rank)
        except ValueError as e:
            raise ValueError(f"malformed line {lineno} of the rank file: {line[:80]!r}") from e
    return ranks


def _final_pair(ranks: dict[bytes, int], token: bytes, rank: int) -> tuple[bytes, ...]:
    """tiktoken's merging of `token`'s bytes with the ranks below `rank`, as it stands when no
    such merge is left; for a reachable token that is the two parts its last merge joins."""
    parts = [token[i : i + 1] for i in range(len(token))]
    while len(parts) > 1:
        best = rank
        at = -1
        for i in range(len(parts) - 1):
            r = ranks.get(parts[i] + parts[i + 1], rank)
            if r < best:
                best = r
                at = i
        if at < 0:
            break
        parts[at : at + 2] = [parts[at] + parts[at + 1]]
    return tuple(parts)


def build_tokenizer_json(
    ranks: dict[bytes, int], pattern: str, special_tokens: dict[str, int]
) -> dict:
    """The tokenizer.json document (as a dict) equivalent to a tiktoken encoding."""
    by_rank = sorted(ranks.items(), key=lambda item: item[1])
    single = {t for t, _ in by_rank if len(t) == 1}
    if len(single) != 256:
        raise ValueError(f"rank file has {len(single)} single-byte tokens, not 256")
    if len(set(ranks.values())) != len(ranks):
        raise ValueError("rank file gives one rank to two tokens")
    clash = sorted(set(special_tokens.values()) & set(ranks.values()))
    if clash:
        raise ValueError(f"special token ids {clash} are also ranks of the rank file")

    vocab = {_to_alphabet(t): r for t, r in by_rank}
    merges = []
    unreachable = 0
    for token, rank in by_rank:
        if len(token) == 1:
            continue
        parts = _final_pair(ranks, token, rank)
        if len(parts) != 2:
            unreachable += 1
            continue
        merges.append(f"{_to_alphabet(parts[0])} {_to_alphabet(parts[1])}")

    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {
                "id": i,
                "content": content,
                "single_word": False,
                "lstrip": False,
                "rstrip": False,
                "normalized": False,
                "special": True,
            }
            for content, i in sorted(special_tokens.items(), key=lambda item: item[1])
        ],
        "normalizer": None,
        "pre_tokenizer": {
            "type": "Sequence",
            "pretokenizers": [
                {
                    "type": "Split",
                    "pattern": {"Regex": pattern},
                    "behavior": "Isolated",
                    "invert": False,
                },
                {
                    "type": "ByteLevel",
                    "add_prefix_space": False,
                    "trim_offsets": True,
                    "use_regex": False,
                },
            ],
        },
        "post_processor": None,
        "decoder": {
            "type": "ByteLevel",
            "add_prefix_space": True,
            "trim_offsets": True,
            "use_regex": True,
        },
        "model": {
            "type": "BPE",
            "dropout": None,
            "unk_token": None,
            "continuing_subword_prefix": None,
            "end_of_word_suffix": None,
            "fuse_unk": False,
            "byte_fallback": False,
            # tiktoken looks every piece up whole before merging it; only a token that the
            # merges cannot build makes that lookup change anything.
            "ignore_merges": unreachable > 0,
            "vocab": vocab,
            "merges": merges,
        },
    }


def _canonical_name(name: str) -> str:
    if not isinstance(name, str):
        raise TypeError(f"encoding name must be a str, not {type(name).__name__}")
    name = ALIASES.get(name, name)
    if name not in ENCODINGS:
        known = ", ".join(sorted([*ENCODINGS, *ALIASES]))
        raise ValueError(f"unknown tiktoken encoding {name!r} (known: {known})")
    return name


def _public_url(name: str) -> str:
    return f"{DEFAULT_URL_BASE}/{name}.tiktoken"


def _tiktoken_cache_dir() -> str:
    """tiktoken's download cache: $TIKTOKEN_CACHE_DIR, else data-gym-cache in the temp folder."""
    return os.environ.get("TIKTOKEN_CACHE_DIR") or os.path.join(
        tempfile.gettempdir(), "data-gym-cache"
    )


def tiktoken_cache_path(name: str) -> str:
    """Where tiktoken keeps its download of `name`: a file named by the SHA-1 hex of the
    public URL."""
    key = hashlib.sha1(_public_url(name).encode()).hexdigest()
    return os.path.join(_tiktoken_cache_dir(), key)


def _sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def _read_if_valid(path: str | os.PathLike, expected: str, passed_over: list[str]) -> bytes | None:
    try:
        data = Path(path).read_bytes()
    except FileNotFoundError:
        return None
    except OSError as e:
        passed_over.append(f"{path} (unreadable: {e.strerror})")
        return None
    if _sha256(data) != expected:
        passed_over.append(f"{path} (wrong SHA-256)")
        return None
    return data


def _download(url: str, timeout: float) -> bytes:
    with urllib.request.urlopen(url, timeout=timeout) as response:
        return response.read()


def resolve_rank_file(
    name: str, *, url_base: str = DEFAULT_URL_BASE, timeout: float = 60.0
) -> tuple[bytes, str]:
    """The verified contents of `name`'s rank file and where they came from.

    Tries the bundled copy, then tiktoken's cache, then `url_base`/`name`.tiktoken. Raises
    ValueError when the downloaded file does not have the published SHA-256 and OSError when it
    cannot be downloaded; a cached or bundled copy with the wrong hash is passed over.
    """
    name = _canonical_name(name)
    expected = ENCODINGS[name]["sha256"]
    passed_over: list[str] = []
    bundled = _BUNDLED.get(name)
    if bundled is not None:
        data = _read_if_valid(bundled, expected, passed_over)
        if data is not None:
            return data, str(bundled)
    cached = tiktoken_cache_path(name)
    data = _read_if_valid(cached, expected, passed_over)
    if data is not None:
        return data, cached

    url = f"{url_base.rstrip('/')}/{name}.tiktoken"
    also = f"; passed over {', '.join(passed_over)}" if passed_over else ""
    try:
        data = _download(url, timeout)
    except (urllib.error.URLError, OSError) as e:
        raise OSError(f"cannot download the rank file for {name} from {url}: {e}{also}") from e
    actual = _sha256(data)
    if actual != expected:
        raise ValueError(
            f"refusing the rank file for {name} downloaded from {url}: its SHA-256 is {actual}, "
            f"the published one is {expected} (a corrupted or altered download){also}"
        )
    return data, url


def default_cache_dir() -> Path:
    """$XDG_CACHE_HOME/velkorin, else ~/.cache/velkorin."""
    xdg = os.environ.get("XDG_CACHE_HOME", "")
    base = Path(xdg) if xdg and os.path.isabs(xdg) else Path.home() / ".cache"
    return base / "velkorin"


def cached_file_name(name: str) -> str:
    name = _canonical_name(name)
    return f"{name}-{ENCODINGS[name]['sha256'][:16]}-v{FORMAT_VERSION}.json"


def _write_atomically(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _get_cached_tokenizer_path(
    name: str,
    *,
    url_base: str = DEFAULT_URL_BASE,
    cache_dir: str | os.PathLike | None = None,
    timeout: float = 60.0,
) -> str:
    """`get_cached_tokenizer_path` with the download location and the cache folder open to
    tests."""
    name = _canonical_name(name)
    directory = Path(cache_dir) if cache_dir is not None else default_cache_dir()
    target = directory / cached_file_name(name)
    if target.is_file():
        return str(target)

    data, _ = resolve_rank_file(name, url_base=url_base, timeout=timeout)
    encoding_info = ENCODINGS[name]
    document = build_tokenizer_json(parse_rank_file(data), encoding_info["pattern"], encoding_info["special_tokens"])
    text = json.dumps(document, ensure_ascii=False, separators=(",", ":"))
    try:
        _write_atomically(target, text)
    except OSError:
        if cache_dir is not None:
            raise
        # The user's cache is not writable (a read-only home, say): use the temp folder.
        target = Path(tempfile.gettempdir()) / f"velkorin-cache-{os.getuid()}" / target.name
        if not target.is_file():
            _write_atomically(target, text)
    return str(target)


def get_cached_tokenizer_path(name: str) -> str:
    """Path of a tokenizer.json equivalent to the tiktoken encoding `name`.

    `name` is one of "r50k_base" (or "gpt2"), "p50k_base", "cl100k_base", "o200k_base"; any
    other name raises ValueError. The file is made on first use and cached under
    $XDG_CACHE_HOME/velkorin (or ~/.cache/velkorin).
    """
    return _get_cached_tokenizer_path(name)
