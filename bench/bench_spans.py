"""Offsets: encode_with_spans_batch beside encode_ordinary_batch and transformers'
return_offsets_mapping on the same batch, and encode_with_spans beside encode_ordinary called
text by text: on texts met before (the caches of merged pieces and whole texts answer), and
on texts met for the first time ("first sight": every other text, on a fresh object that met
only the others, as in one pass over a corpus). transformers needs the tokenizers 0.2x line, so it
lives in .venv-hf: run from the main venv, the script runs itself again there when it exists
(without it, the transformers column stays empty). Ids and offsets are checked equal before
timing; best of several runs (the machine is shared): the batches of texts met before, which take a
millisecond or two, four times as many runs as the first sights.

    PYTHONPATH=build-NAME/pkg .venv/bin/python bench/bench_spans.py [--models llama2,gemma3] [--runs 5]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

import velkorin

ROOT = Path(__file__).resolve().parents[1]
try:
    import transformers
except ImportError:
    transformers = None
    hf_python = ROOT / ".venv-hf" / "bin" / "python"
    if hf_python.exists() and os.environ.get("VELKORIN_BENCH_REEXEC") != "1":
        os.environ["VELKORIN_BENCH_REEXEC"] = "1"
        os.execv(str(hf_python), [str(hf_python), *sys.argv])

SHARED = ROOT.parent / "shared"
MODELS = ["gpt4o", "llama3", "qwen3", "llama2", "gemma3"]


def corpus() -> list[str]:
    texts = [p for p in (SHARED / "corpus/english/brown.txt").read_text(encoding="utf-8")[:400_000].split("\n\n") if p.strip()]
    for f in sorted((SHARED / "corpus/udhr").glob("*"))[:60]:
        texts.append(f.read_text(encoding="utf-8")[:2000])
    return texts


def best(fs, runs: int) -> list[float]:
    """The best time of each function, the functions taking turns so that the machine's load
    falls on them alike."""
    times = [float("inf")] * len(fs)
    for _ in range(runs):
        for i, f in enumerate(fs):
            t = time.perf_counter()
            f()
            times[i] = min(times[i], time.perf_counter() - t)
    return times


def best_first_sight(path, fs, seen, new, runs: int) -> list[float]:
    """The same, each function on a fresh object that first met the texts seen (not timed), then
    timed on the texts new: words recur between the two, texts do not."""
    times = [float("inf")] * len(fs)
    for _ in range(runs):
        for i, f in enumerate(fs):
            tok = velkorin.Tokenizer(str(path))
            f(tok, seen)
            t = time.perf_counter()
            f(tok, new)
            times[i] = min(times[i], time.perf_counter() - t)
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--models", default=",".join(MODELS), help="comma-separated names in ../shared/tokenizers")
    parser.add_argument("--runs", type=int, default=5, help="runs per measure; the best is kept")
    args = parser.parse_args()
    texts = corpus()
    mb = sum(len(t.encode()) for t in texts) / 1e6
    print(f"{len(texts)} texts, {mb:.1f} MB; best of {4 * args.runs} runs (first sight: {args.runs}), MB/s. Ratios are to encode_ordinary_batch; "
          "flat is flat=True (numpy arrays); one by one: encode_ordinary and encode_with_spans called per text; "
          "first sight: the same two ratios on texts met for the first time")
    print(f"{'model':8} {'encode_ordinary':>16} {'with spans':>11} {'ratio':>6} {'flat':>7} {'ratio':>6} "
          f"{'transformers':>13} {'speedup':>8} {'one: ids':>10} {'one: spans':>10} {'ratio':>6} "
          f"{'first: batch':>13} {'first: one':>11}")
    for name in args.models.split(","):
        path = SHARED / "tokenizers" / f"{name}.json"
        tok = velkorin.Tokenizer(str(path))
        spans = tok.encode_with_spans_batch(texts)
        assert [ids for ids, _ in spans] == tok.encode_ordinary_batch(texts)
        flat_ids, flat_spans, _ = tok.encode_with_spans_batch(texts, flat=True)
        assert flat_ids.tolist() == [i for ids, _ in spans for i in ids]
        assert [tuple(s) for s in flat_spans.tolist()] == [s for _, row in spans for s in row]
        t_plain, t_spans, t_flat, t_one_plain, t_one_spans = best(
            [lambda: tok.encode_ordinary_batch(texts),
             lambda: tok.encode_with_spans_batch(texts),
             lambda: tok.encode_with_spans_batch(texts, flat=True),
             lambda: [tok.encode_ordinary(t) for t in texts],
             lambda: [tok.encode_with_spans(t) for t in texts]], 4 * args.runs)
        f_plain, f_spans, f_one_plain, f_one_spans = best_first_sight(
            path,
            [lambda t, xs: t.encode_ordinary_batch(xs),
             lambda t, xs: t.encode_with_spans_batch(xs),
             lambda t, xs: [t.encode_ordinary(x) for x in xs],
             lambda t, xs: [t.encode_with_spans(x) for x in xs]], texts[::2], texts[1::2], args.runs)
        hf = ""
        speed = ""
        if transformers is not None:
            fast = transformers.PreTrainedTokenizerFast(tokenizer_file=str(path))
            want = fast(texts, add_special_tokens=False, return_offsets_mapping=True)
            # None of these models trims offsets in its post-processor: the spans are its offsets.
            same = sum(row == [tuple(o) for o in w] for (_, row), w in zip(spans, want["offset_mapping"]))
            print(f"  {name}: offsets equal transformers' on {same}/{len(texts)} texts", flush=True)
            [t_hf] = best([lambda: fast(texts, add_special_tokens=False, return_offsets_mapping=True)], max(1, args.runs // 2))
            hf = f"{mb / t_hf:13.1f}"
            speed = f"{t_hf / t_spans:7.1f}x"
        print(f"{name:8} {mb / t_plain:16.1f} {mb / t_spans:11.1f} {t_spans / t_plain:6.2f} {mb / t_flat:7.1f} "
              f"{t_flat / t_plain:6.2f} {hf:>13} {speed:>8} {mb / t_one_plain:10.1f} {mb / t_one_spans:10.1f} "
              f"{t_one_spans / t_one_plain:6.2f} {f_spans / f_plain:13.2f} {f_one_spans / f_one_plain:11.2f}", flush=True)


if __name__ == "__main__":
    main()
