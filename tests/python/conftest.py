"""Shared fixtures: small tokenizer.json documents written by the tests, and the
location of the real models and texts beside the project (../shared)."""

from __future__ import annotations

import gc
import json
import os
from pathlib import Path

import pytest

try:
    from hypothesis import HealthCheck, settings
except ImportError:  # the transformers venv runs only files that do without it
    pass
else:
    # Examples come slowly on a loaded machine or under the sanitizers, which says nothing
    # about the code under test. Tests that list the health checks they suppress list this too.
    settings.register_profile("velkorin", deadline=None, suppress_health_check=[HealthCheck.too_slow])
    settings.load_profile("velkorin")

ROOT = Path(__file__).resolve().parents[2]
SHARED = ROOT.parent / "shared"
SHARED_TOKENIZERS = SHARED / "tokenizers"

requires_shared_tokenizers = pytest.mark.skipif(
    not SHARED_TOKENIZERS.is_dir(), reason="../shared/tokenizers (the real model files) is absent"
)

# Set by `make test-sanitized`, which runs the suite on an extension built with
# AddressSanitizer. Its allocator holds freed memory back for a while to catch
# use after free, so the size of the process says nothing about leaks there.
SANITIZED = os.environ.get("VELKORIN_SANITIZED") == "1"
measures_native_memory = pytest.mark.skipif(
    SANITIZED, reason="the sanitizer's allocator keeps freed memory; measured on the plain build"
)


@pytest.fixture
def ctrl_c_interrupts():
    """Ctrl-C raises KeyboardInterrupt in this process and in the programs it starts, as in a
    terminal, also when the tests run with SIGINT ignored (a background job of a shell): an
    ignored signal stays ignored in a program started from here, a handled one is set back
    to the default there."""
    import signal

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    if previous is not None:
        signal.signal(signal.SIGINT, previous)


@pytest.fixture(scope="module")
def dask_cluster():
    """A Dask cluster of three worker processes on this machine, and a client of it."""
    distributed = pytest.importorskip("distributed")
    import dask

    # Worker processes on a loaded machine can take longer to start or answer than the
    # half minute Dask waits by default.
    with dask.config.set({"distributed.comm.timeouts.connect": "300s", "distributed.comm.timeouts.tcp": "300s"}):
        cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None)
        client = distributed.Client(cluster)
        yield cluster, client
        client.close()
        cluster.close()


def shared_tokenizer_paths() -> list[Path]:
    """The real tokenizer.json files (not the *.config.json beside them)."""
    if not SHARED_TOKENIZERS.is_dir():
        return []
    return sorted(p for p in SHARED_TOKENIZERS.glob("*.json") if not p.name.endswith(".config.json"))


def byte_alphabet() -> dict[int, str]:
    """The byte-level alphabet: byte -> the character that stands for it in a vocabulary."""
    printable = [*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
    table = {b: chr(b) for b in printable}
    others = [b for b in range(256) if b not in table]
    table.update({b: chr(0x100 + i) for i, b in enumerate(others)})
    return table


def byte_level_document(
    merges: list[tuple[bytes, bytes]] = (),
    *,
    added_tokens: list[dict] = (),
    pre_tokenizer: dict | None = None,
    decoder: dict | None = None,
    ignore_merges: bool = False,
) -> dict:
    """A byte-level BPE tokenizer.json document whose ids 0..255 are the bytes
    themselves; every merge (left, right) adds the token left+right as the next id."""
    alphabet = byte_alphabet()

    def key(bs: bytes) -> str:
        return "".join(alphabet[b] for b in bs)

    vocab = {key(bytes([b])): b for b in range(256)}
    merge_strings = []
    for left, right in merges:
        vocab.setdefault(key(left + right), len(vocab))
        merge_strings.append(f"{key(left)} {key(right)}")
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": list(added_tokens),
        "normalizer": None,
        "pre_tokenizer": pre_tokenizer
        or {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": None,
        "decoder": decoder or {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {
            "type": "BPE",
            "dropout": None,
            "unk_token": None,
            "continuing_subword_prefix": None,
            "end_of_word_suffix": None,
            "fuse_unk": False,
            "byte_fallback": False,
            "ignore_merges": ignore_merges,
            "vocab": vocab,
            "merges": merge_strings,
        },
    }


@pytest.fixture
def write_tokenizer_json(tmp_path):
    """write_tokenizer_json(document, name="tokenizer.json") -> str path of the written file."""

    def write(document: dict, name: str = "tokenizer.json") -> str:
        path = tmp_path / name
        path.write_text(json.dumps(document, ensure_ascii=False), encoding="utf-8")
        return str(path)

    return write


@pytest.fixture(scope="module", autouse=True)
def release_cached_models(request):
    """Drops what a test file cached with functools.cache (models, oracles, corpora) once the
    file is done: kept to the end of the run, the oracles of every file add up to gigabytes."""
    yield
    for value in list(vars(request.module).values()):
        if callable(getattr(value, "cache_clear", None)):
            value.cache_clear()
    gc.collect()
