#!/usr/bin/env python3
"""Streaming decode beside the tokenizers library's DecodeStream.

A server detokenizes every generated id of every running request. Two
workloads on each model, with the ids of corpus text (English and a mix of
scripts, so that characters spelled by several byte tokens occur):

- one stream: `step(id)` for each id in turn, velkorin's DecodeStream against
  `CompiledTokenizer.decode_stream()`;
- 256 streams stepped together, one id each per round: velkorin's
  `step_decode_streams` (one call per round), given each round's ids as a
  list and as a uint32 numpy array (as a server's sampler gives them),
  against a loop over tokenizers' 256 streams that keeps each round's pieces
  in a list, as the batched call returns them; velkorin's own such loop over
  its streams is shown beside them.

Every stream's pieces are checked equal to tokenizers' before any time counts.
The machine may be shared: every figure is the best of several rounds, and the
rounds interleave the contestants, each timed right after an untimed run of
itself.

    PYTHONPATH=build/pkg python bench/bench_stream.py [--quick]
"""

from __future__ import annotations

import argparse
import gc
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
SHARED = ROOT.parent / "shared"
MODELS = ["llama3.json", "qwen3.json", "gpt4o.json", "llama2.json", "gemma3.json"]
N_STREAMS = 256


def best_times(fns, rounds):
    """The best time of each fn over rounds that interleave them. Each timed
    run follows an untimed one of the same fn: no contestant pays for the
    caches that the one before it left cold (whichever came first would)."""
    best = [float("inf")] * len(fns)
    gc.collect()
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            gc.disable()
            fn()
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
            gc.enable()
    return best


def corpus_text(chars: int) -> str:
    parts = [(SHARED / "corpus/english/brown.txt").read_text(encoding="utf-8")[: chars // 2]]
    for name in ["jpn", "hin", "amh", "kor", "rus", "arb", "tha", "cmn_hans"]:
        parts.append((SHARED / "corpus/udhr" / f"{name}.txt").read_text(encoding="utf-8")[: chars // 16])
    return "\n".join(parts)


def one_stream(make, ids):
    def run():
        step = make().step
        for i in ids:
            step(i)
    return run


def pieces_of(stream, ids):
    return [stream.step(i) for i in ids]


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer ids and rounds")
    args = ap.parse_args()
    try:
        import tokenizers
        from velkorin import Tokenizer
    except ImportError as e:
        print(f"bench_stream: skipped ({e})")
        return 0
    if not (SHARED / "tokenizers").is_dir():
        print("bench_stream: skipped (../shared/tokenizers is absent)")
        return 0
    text = corpus_text(20_000 if args.quick else 80_000)
    rounds = 3 if args.quick else 7
    print(f"Streaming decode, tokens per second (best of {rounds} interleaved rounds); "
          f"tokenizers {tokenizers.__version__}")
    header = (f"{'model':<13} {'tokens':>7} | {'1 stream: velkorin':>18} {'tokenizers':>11} {'x':>6} | "
              f"{'256: step_decode_streams':>24} {'x':>6} {'array':>7} {'x':>6} {'velkorin loop':>13} "
              f"{'tokenizers':>11}")
    print(header)
    print("-" * len(header))
    for name in MODELS:
        path = SHARED / "tokenizers" / name
        if not path.is_file():
            continue
        ours = Tokenizer(str(path))
        theirs = tokenizers.Tokenizer.from_file(str(path)).compile()
        ids = theirs.encode(text).ids
        per = len(ids) // N_STREAMS
        columns = [ids[k * per:(k + 1) * per] for k in range(N_STREAMS)]
        batches = [[columns[k][t] for k in range(N_STREAMS)] for t in range(per)]
        arrays = [np.array(batch, dtype=np.uint32) for batch in batches]

        # Equal pieces first: one stream over all ids, and every batched stream.
        assert pieces_of(ours.decode_stream(), ids) == pieces_of(theirs.decode_stream(), ids), name
        streams = [ours.decode_stream() for _ in range(N_STREAMS)]
        batched = [ours.step_decode_streams(streams, batch) for batch in batches]
        streams = [ours.decode_stream() for _ in range(N_STREAMS)]
        assert [ours.step_decode_streams(streams, batch) for batch in arrays] == batched, name
        for k in range(N_STREAMS):
            assert [row[k] for row in batched] == pieces_of(theirs.decode_stream(), columns[k]), (name, k)

        def ours_batched(batches):
            def run():
                streams = [ours.decode_stream() for _ in range(N_STREAMS)]
                for batch in batches:
                    ours.step_decode_streams(streams, batch)
            return run

        def loop_over(make):
            def run():
                steps = [make().step for _ in range(N_STREAMS)]
                for batch in batches:
                    pieces = [step(i) for step, i in zip(steps, batch)]
            return run

        t_one, t_one_hf, t_batch, t_array, t_loop, t_loop_hf = best_times(
            [one_stream(ours.decode_stream, ids), one_stream(theirs.decode_stream, ids), ours_batched(batches),
             ours_batched(arrays), loop_over(ours.decode_stream), loop_over(theirs.decode_stream)], rounds)
        n_batched = per * N_STREAMS
        rate = lambda n, t: f"{n / t / 1e6:.2f}M"
        print(f"{name.removesuffix('.json'):<13} {len(ids):>7} | {rate(len(ids), t_one):>18} "
              f"{rate(len(ids), t_one_hf):>11} {t_one_hf / t_one:>5.1f}x | {rate(n_batched, t_batch):>24} "
              f"{t_loop_hf / t_batch:>5.1f}x {rate(n_batched, t_array):>7} {t_loop_hf / t_array:>5.1f}x "
              f"{rate(n_batched, t_loop):>13} {rate(n_batched, t_loop_hf):>11}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
