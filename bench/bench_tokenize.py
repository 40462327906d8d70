#!/usr/bin/env python3
"""`velkorin tokenize` of a JSONL corpus beside tokenizers 1.x doing the same job.

The corpus (1 GB by default) is made from ../shared/corpus in /tmp: documents of 200 bytes to
20 kB made of paragraphs drawn at random (seeded) from English prose (70% of the bytes), the
UDHR (15%), code (10%) and CJK text (5%). Each
contender writes the same shards (GPT-2 ids as uint16, the end-of-text id after each document,
shards of whole documents up to the shard size, .npy with an offsets index):

- velkorin: `velkorin tokenize corpus.jsonl -o OUT` on all cores;
- tokenizers: a multiprocessing script, as people write it around `tokenizers` 1.x: the main
  process reads line-aligned chunks, a pool of one process per core parses the JSON and
  encodes with `CompiledTokenizer.encode_batch` (one thread per process), the main process
  cuts and writes the shards. It keeps a bounded number of chunks in flight, like velkorin;
- `datasets.map(batched=True, num_proc=cores)` with tokenizers (where datasets is installed;
  --no-datasets leaves it out), its Arrow output then written as the same shards.

The shard files of every contender are compared byte for byte before any time counts. Also
reported: how fast the file can be read at all (from the page cache, and from the disk with
O_DIRECT), and the peak memory of each
run's processes (the main process alone and all processes together), sampled every 50 ms.

    PYTHONPATH=build/pkg python bench/bench_tokenize.py [--size-mb 1000] [--runs 2] [--no-datasets]

The machine may be shared: each time is the best of --runs runs.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import random
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
SHARED = ROOT.parent / "shared"
CORPUS = SHARED / "corpus"
WORK = Path(os.environ.get("VELKORIN_BENCH_DIR", "/tmp/velkorin-bench-tokenize"))
SHARD_TOKENS = 100_000_000
EOT = 50256
CHUNK_BYTES = 4 << 20


# ---------------------------------------------------------------------------------------------
# The corpus


def paragraphs() -> dict[str, list[str]]:
    def cut(path: Path, sep: str) -> list[str]:
        return [p for p in path.read_text(encoding="utf-8").split(sep) if p.strip()]

    return {
        "english": cut(CORPUS / "english" / "brown.txt", "\n\n"),
        "udhr": [p for f in sorted((CORPUS / "udhr").glob("*.txt")) for p in cut(f, "\n")],
        "code": [p for f in sorted((CORPUS / "code").iterdir()) for p in cut(f, "\n\n")],
        "cjk": [p for f in sorted((CORPUS / "cjk").glob("*.txt")) for p in cut(f, "\n")],
    }


# Shares of the corpus's bytes, and document lengths drawn between 200 bytes and 20 kB.
KINDS = {"english": 70, "udhr": 15, "code": 10, "cjk": 5}


def make_corpus(size_mb: int) -> Path:
    path = WORK / f"corpus-{size_mb}MB.jsonl"
    if path.is_file() and path.stat().st_size >= size_mb * 10**6:
        return path
    WORK.mkdir(parents=True, exist_ok=True)
    pools = paragraphs()
    rng = random.Random(13)
    target = size_mb * 10**6
    written = 0
    tmp = path.with_suffix(".tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        n = 0
        while written < target:
            kind = rng.choices(list(KINDS), list(KINDS.values()))[0]
            length = int(200 * 100 ** rng.random())
            doc, size = [], 0
            while size < length:
                doc.append(rng.choice(pools[kind]))
                size += len(doc[-1].encode("utf-8")) + 2
            sep = "\n" if kind in ("udhr", "cjk") else "\n\n"
            line = json.dumps({"id": n, "text": sep.join(doc), "source": kind}, ensure_ascii=False) + "\n"
            f.write(line)
            written += len(line.encode("utf-8"))
            n += 1
    tmp.rename(path)
    return path


def read_speed(path: Path, direct: bool) -> float | None:
    """MB/s of reading the file in 16 MiB blocks: from the page cache (hot after the first
    pass), or with O_DIRECT from the disk itself (None where the file system refuses it)."""
    import mmap

    best = float("inf")
    buffer = mmap.mmap(-1, 16 << 20)  # page-aligned, as O_DIRECT needs
    for _ in range(3):
        try:
            fd = os.open(path, os.O_RDONLY | (os.O_DIRECT if direct else 0))
        except OSError:
            return None
        start = time.perf_counter()
        try:
            while os.readv(fd, [buffer]):
                pass
        except OSError:
            return None
        finally:
            os.close(fd)
        best = min(best, time.perf_counter() - start)
    return path.stat().st_size / best / 1e6


# ---------------------------------------------------------------------------------------------
# Running a contender with its memory sampled


def run_measured(argv: list[str], env: dict) -> tuple[float, int, int]:
    """(seconds, peak RSS of the main process, peak RSS of all its processes together)."""
    import psutil

    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    main_peak = total_peak = 0
    done = threading.Event()

    def sample():
        nonlocal main_peak, total_peak
        try:
            root = psutil.Process(proc.pid)
        except psutil.NoSuchProcess:
            return
        while not done.is_set():
            try:
                main = root.memory_info().rss
                total = main + sum(c.memory_info().rss for c in root.children(recursive=True))
            except psutil.Error:
                total = main = 0
            main_peak, total_peak = max(main_peak, main), max(total_peak, total)
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    _, err = proc.communicate()
    done.set()
    sampler.join()
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed:\n{err.decode()[-3000:]}")
    return seconds, main_peak, total_peak


def shard_files(folder: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.name.startswith("shard_")}


# ---------------------------------------------------------------------------------------------
# The tokenizers script (run as `bench_tokenize.py --peer INPUT OUT MODEL WORKERS`)

_peer_tok = None


def _peer_start(model_path: str) -> None:
    global _peer_tok
    import tokenizers

    tokenizers.set_max_threads(1)
    tok = tokenizers.Tokenizer.from_file(model_path)
    _peer_tok = tok.compile() if hasattr(tok, "compile") else tok


def _peer_encode(chunk: bytes) -> tuple[bytes, bytes]:
    texts = [json.loads(line)["text"] for line in chunk.splitlines() if line.strip()]
    encodings = _peer_tok.encode_batch(texts, add_special_tokens=False, encode_special_tokens=True)
    eot = np.array([EOT], np.uint16)
    parts, lengths = [], np.empty(len(texts), np.int64)
    for i, e in enumerate(encodings):
        parts.append(np.array(e.ids, np.uint16))
        parts.append(eot)
        lengths[i] = len(e.ids) + 1
    return np.concatenate(parts).tobytes(), lengths.tobytes()


def _chunks(path: str):
    with open(path, "rb") as f:
        carry = b""
        while True:
            block = f.read(CHUNK_BYTES)
            if not block:
                if carry:
                    yield carry
                return
            data = carry + block
            cut = data.rfind(b"\n") + 1
            yield data[:cut]
            carry = data[cut:]


def _write_shard(out: Path, index: int, parts: list[np.ndarray], lengths: list[np.ndarray]) -> None:
    ids = np.concatenate(parts)
    offsets = np.zeros(sum(len(x) for x in lengths) + 1, np.int64)
    np.cumsum(np.concatenate(lengths), out=offsets[1:])
    for name, array in ((f"shard_{index:06d}.npy", ids), (f"shard_{index:06d}.idx.npy", offsets)):
        with open(out / name, "wb") as f:
            np.lib.format.write_array(f, array)
            f.flush()
            os.fsync(f.fileno())


def peer_main(path: str, out: str, model_path: str, workers: int) -> None:
    import multiprocessing
    from collections import deque

    out_dir = Path(out)
    out_dir.mkdir(parents=True, exist_ok=True)
    with multiprocessing.get_context("forkserver").Pool(workers, _peer_start, (model_path,)) as pool:
        pending: deque = deque()
        parts, lengths, count, index = [], [], 0, 0

        def take(result):
            nonlocal parts, lengths, count, index
            ids = np.frombuffer(result[0], np.uint16)
            lens = np.frombuffer(result[1], np.int64)
            at = 0
            for n in lens.tolist():  # the same rule: a shard holds whole documents
                if count and count + n > SHARD_TOKENS:
                    _write_shard(out_dir, index, parts, lengths)
                    parts, lengths, count, index = [], [], 0, index + 1
                parts.append(ids[at : at + n])
                lengths.append(np.array([n], np.int64))
                count += n
                at += n

        for chunk in _chunks(path):
            pending.append(pool.apply_async(_peer_encode, (chunk,)))
            if len(pending) >= 2 * workers + 2:
                take(pending.popleft().get())
        while pending:
            take(pending.popleft().get())
        if count:
            _write_shard(out_dir, index, parts, lengths)


# ---------------------------------------------------------------------------------------------
# datasets.map


def datasets_main(path: str, out: str, model_path: str, workers: int) -> None:
    import datasets
    import tokenizers

    tokenizers.set_max_threads(1)

    def encode(batch):
        tok = tokenizers.Tokenizer.from_file(model_path)
        tok = tok.compile() if hasattr(tok, "compile") else tok
        encodings = tok.encode_batch(batch["text"], add_special_tokens=False, encode_special_tokens=True)
        return {"ids": [e.ids + [EOT] for e in encodings]}

    cache = Path(out) / ".." / "datasets-cache"
    data = datasets.load_dataset("json", data_files=path, split="train", cache_dir=str(cache))
    data = data.map(encode, batched=True, batch_size=1000, num_proc=workers, remove_columns=data.column_names)
    out_dir = Path(out)
    out_dir.mkdir(parents=True, exist_ok=True)
    parts, lengths, count, index = [], [], 0, 0
    for row in data.iter(batch_size=10_000):
        for ids in row["ids"]:
            n = len(ids)
            if count and count + n > SHARD_TOKENS:
                _write_shard(out_dir, index, parts, lengths)
                parts, lengths, count, index = [], [], 0, index + 1
            parts.append(np.array(ids, np.uint16))
            lengths.append(np.array([n], np.int64))
            count += n
    if count:
        _write_shard(out_dir, index, parts, lengths)


# ---------------------------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mb", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--no-datasets", dest="datasets", action="store_false", help="leave out datasets.map")
    parser.add_argument("--peer", nargs=4, metavar=("INPUT", "OUT", "MODEL", "WORKERS"), help=argparse.SUPPRESS)
    parser.add_argument("--datasets-peer", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peer:
        return peer_main(args.peer[0], args.peer[1], args.peer[2], int(args.peer[3]))
    if args.datasets_peer:
        return datasets_main(args.datasets_peer[0], args.datasets_peer[1], args.datasets_peer[2], int(args.datasets_peer[3]))
    if not CORPUS.is_dir():
        print("bench_tokenize: ../shared/corpus is absent; nothing to measure")
        return
    try:
        import psutil  # noqa: F401
        import tokenizers  # noqa: F401
    except ImportError as e:
        print(f"bench_tokenize: needs {e.name} (the bench extra); skipped")
        return

    from velkorin import _tiktoken

    model_path = _tiktoken.get_cached_tokenizer_path("r50k_base")
    corpus = make_corpus(args.size_mb)
    size = corpus.stat().st_size
    env = {**os.environ}
    print(f"corpus: {corpus} ({size / 1e6:.0f} MB, {sum(1 for _ in open(corpus, 'rb')):,} documents); "
          f"{args.workers} workers; GPT-2 (r50k_base) ids as uint16; best of {args.runs} runs")
    cached, direct = read_speed(corpus, False), read_speed(corpus, True)

    def best_of(argv, out: Path, before=lambda: None):
        results = []
        for _ in range(args.runs):
            shutil.rmtree(out, ignore_errors=True)
            before()
            results.append(run_measured(argv, env))
        return min(results, key=lambda r: r[0])

    outs = {name: WORK / f"out-{name}" for name in ("velkorin", "tokenizers", "datasets")}
    rows = []
    velkorin = best_of([sys.executable, "-m", "velkorin", "tokenize", str(corpus), "-o", str(outs["velkorin"]),
                        "-q", "-j", str(args.workers), "--shard-size", str(SHARD_TOKENS)], outs["velkorin"])
    peer = best_of([sys.executable, __file__, "--peer", str(corpus), str(outs["tokenizers"]), model_path,
                    str(args.workers)], outs["tokenizers"])
    ours, theirs = shard_files(outs["velkorin"]), shard_files(outs["tokenizers"])
    if ours != theirs:
        raise SystemExit("the shards of velkorin and of the tokenizers script differ")
    manifest = json.loads((outs["velkorin"] / "manifest.json").read_text())
    tokens = manifest["totals"]["tokens"]
    rows.append(("velkorin tokenize", size, velkorin))
    rows.append(("tokenizers 1.x, multiprocessing", size, peer))
    # Memory follows the shard size, not the corpus size.
    small = best_of([sys.executable, "-m", "velkorin", "tokenize", str(corpus), "-o", str(outs["velkorin"]),
                     "-q", "-j", str(args.workers), "--shard-size", str(SHARD_TOKENS // 10)], outs["velkorin"])
    rows.append((f"velkorin tokenize, {SHARD_TOKENS // 10 // 10**6}M-token shards", size, small))

    if args.datasets and importlib.util.find_spec("datasets") is not None:
        # Its Arrow cache starts empty for every run, as for a new corpus.
        ds = best_of([sys.executable, __file__, "--datasets-peer", str(corpus), str(outs["datasets"]), model_path,
                      str(args.workers)], outs["datasets"], before=lambda: shutil.rmtree(WORK / "datasets-cache", True))
        shutil.rmtree(WORK / "datasets-cache", ignore_errors=True)
        if shard_files(outs["datasets"]) != ours:
            raise SystemExit("the shards of velkorin and of datasets.map differ")
        rows.append((f"datasets.map(batched=True, num_proc={args.workers})", size, ds))

    print(f"\nshards equal byte for byte; {tokens:,} tokens in {len(manifest['shards'])} shards of up to "
          f"{SHARD_TOKENS:,} tokens ({SHARD_TOKENS * 2 / 1e6:.0f} MB as uint16)\n")
    print(f"| run | MB/s | M tokens/s | seconds | peak RSS main | peak RSS all | vs velkorin |")
    print(f"|---|---|---|---|---|---|---|")
    print(f"| reading the file from the page cache | {cached:,.0f} | | {size / cached / 1e6:.2f} | | | |")
    if direct:
        print(f"| reading the file from the disk (O_DIRECT) | {direct:,.0f} | | {size / direct / 1e6:.2f} | | | |")
    for name, n_bytes, (seconds, main_peak, total_peak) in rows:
        reference = velkorin[0]
        tok_rate = f"{tokens / seconds / 1e6:.1f}"
        print(f"| {name} | {n_bytes / seconds / 1e6:,.0f} | {tok_rate} | {seconds:.2f} | "
              f"{main_peak / 2**20:,.0f} MiB | {total_peak / 2**20:,.0f} MiB | {seconds / reference:.2f}× |")
    for out in outs.values():
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
