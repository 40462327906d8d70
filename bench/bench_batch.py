#!/usr/bin/env python3
"""velkorin's batch methods beside the peers' batch APIs, in one process.

    PYTHONPATH=build/pkg python bench/bench_batch.py [--quick] [--min-time S] [--no-plot]

On brown.txt paragraphs with gpt4o.json (o200k_base) and gpt35turbo.json (cl100k_base):
encode_ordinary_batch on 1, 2, 4, 8 and all cores against tokenizers 1.x encode_batch
(`Tokenizer.from_file(p).compile()`) and tiktoken's encode_ordinary_batch; the share of the
serial phase that builds the Python lists; decode_batch against the peers' batch decode;
encode_batch (padded numpy arrays) against tokenizers with padding and truncation; and
decode_array against decode on a million ids. Every result is checked equal to the reference
before it is timed. Each figure is the best of several runs (the machine is shared), with the
garbage collector as a user has it: on.

Writes bench/results/batch.{md,json} and the scaling plot bench/results/batch_scaling.png.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import compare  # noqa: E402  (the peers built offline, as the main comparison builds them)

ROOT = Path(__file__).resolve().parents[1]
SHARED = ROOT.parent / "shared"
RESULTS = ROOT / "bench" / "results"
CORES = os.cpu_count() or 1
PADDED_WIDTH = 128


def best_time(fn, min_time, min_runs=3, max_runs=30):
    best = float("inf")
    runs = 0
    start = time.perf_counter()
    while runs < min_runs or (time.perf_counter() - start < min_time and runs < max_runs):
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
        del result
        runs += 1
    return best


def best_thread_time(fn, runs=20):
    """Best CPU time of the calling thread alone: the serial part of a batch, which a
    busy machine does not blur the way it blurs wall time."""
    best = float("inf")
    for _ in range(runs):
        gc.collect()
        t0 = time.thread_time()
        result = fn()
        best = min(best, time.thread_time() - t0)
        del result
    return best


def check(name, got, want):
    if got != want:
        raise SystemExit(f"{name}: results differ from the reference; not timed")


def measure(encoding, json_path, paragraphs, min_time, tiktoken_cache):
    import tokenizers
    from velkorin import Tokenizer

    mb = sum(len(p.encode()) for p in paragraphs) / 1e6
    ours = Tokenizer(str(json_path))
    tik, _ = compare.tiktoken_encoder(encoding, tiktoken_cache)
    hf = tokenizers.Tokenizer.from_file(str(json_path)).compile()
    want = [ours.encode_ordinary(p) for p in paragraphs]
    n_ids = sum(map(len, want))
    rows = []

    def row(group, who, seconds, amount=mb, note="", reference=False):
        """reference: the velkorin row the peers' rows of the group are compared with."""
        rows.append({"encoding": encoding, "group": group, "who": who, "mb_per_s": amount / seconds,
                     "seconds": seconds, "note": note, "reference": reference})
        return amount / seconds

    # encode_ordinary_batch, by thread count, and the serial phase that makes the lists.
    scaling = {"encode_ordinary_batch": {}, "count_tokens_batch": {}}
    counts = [len(w) for w in want]
    for threads in sorted({1, 2, 4, 8, CORES}):
        check(f"velkorin {threads} threads", ours.encode_ordinary_batch(paragraphs, threads), want)
        check(f"velkorin count, {threads} threads", ours.count_tokens_batch(paragraphs, threads), counts)
        scaling["encode_ordinary_batch"][threads] = row(
            "encode_ordinary_batch", f"velkorin, {threads} threads",
            best_time(lambda: ours.encode_ordinary_batch(paragraphs, threads), min_time))
        scaling["count_tokens_batch"][threads] = mb / best_time(lambda: ours.count_tokens_batch(paragraphs, threads),
                                                                min_time)
    t_encode = best_time(lambda: ours.encode_ordinary_batch(paragraphs, 0), min_time)
    t_count = best_time(lambda: ours.count_tokens_batch(paragraphs, 0), min_time)
    row("encode_ordinary_batch", "velkorin, all cores (num_threads=0)", t_encode, reference=True,
        note=f"{mb / t_encode / scaling['encode_ordinary_batch'][1]:.1f}× its 1-thread speed")
    serial = (best_thread_time(lambda: ours.encode_ordinary_batch(paragraphs, 0))
              - best_thread_time(lambda: ours.count_tokens_batch(paragraphs, 0)))
    row("encode_ordinary_batch", "velkorin count_tokens_batch, all cores", t_count,
        note=f"{mb / t_count / scaling['count_tokens_batch'][1]:.1f}× its 1-thread speed; building the lists is "
             f"{100 * max(0.0, 1 - t_count / t_encode):.0f}% of encode_ordinary_batch's time, "
             f"{serial * 1e3:.1f} ms of the calling thread's CPU, part of it while the batch still encodes "
             f"({serial * 1e9 / n_ids:.1f} ns per id)")
    check("tiktoken", tik.encode_ordinary_batch(paragraphs, num_threads=CORES), want)
    row("encode_ordinary_batch", f"tiktoken encode_ordinary_batch, {CORES} threads",
        best_time(lambda: tik.encode_ordinary_batch(paragraphs, num_threads=CORES), min_time))
    check("tokenizers", [e.ids for e in hf.encode_batch(paragraphs, add_special_tokens=False)], want)
    row("encode_ordinary_batch", "tokenizers encode_batch, Encoding objects only",
        best_time(lambda: hf.encode_batch(paragraphs, add_special_tokens=False), min_time))
    row("encode_ordinary_batch", "tokenizers encode_batch, then .ids of each",
        best_time(lambda: [e.ids for e in hf.encode_batch(paragraphs, add_special_tokens=False)], min_time))

    # One long text in a batch: the whole of the paragraphs as one document.
    document = "\n\n".join(paragraphs)
    doc_mb = len(document.encode()) / 1e6
    doc_ids = ours.encode_ordinary(document)
    check("velkorin, one long text", ours.encode_ordinary_batch([document]), [doc_ids])
    row("one long text in a batch", "velkorin encode_ordinary_batch, all cores",
        best_time(lambda: ours.encode_ordinary_batch([document]), min_time), doc_mb, reference=True)
    row("one long text in a batch", "velkorin encode_ordinary (one thread)",
        best_time(lambda: ours.encode_ordinary(document), min_time), doc_mb)
    check("tiktoken, one long text", tik.encode_ordinary_batch([document], num_threads=CORES), [doc_ids])
    row("one long text in a batch", f"tiktoken encode_ordinary_batch, {CORES} threads",
        best_time(lambda: tik.encode_ordinary_batch([document], num_threads=CORES), min_time), doc_mb)
    check("tokenizers, one long text", [e.ids for e in hf.encode_batch([document], add_special_tokens=False)],
          [doc_ids])
    row("one long text in a batch", "tokenizers encode_batch, then .ids",
        best_time(lambda: [e.ids for e in hf.encode_batch([document], add_special_tokens=False)], min_time), doc_mb)

    # decode_batch against the peers' batch decode (tokenizers 1.x has none: a loop of decode).
    texts = [ours.decode(w) for w in want]
    decoded_mb = sum(len(t.encode()) for t in texts) / 1e6
    check("decode_batch", ours.decode_batch(want), texts)
    row("decode_batch", "velkorin decode_batch, all cores", best_time(lambda: ours.decode_batch(want), min_time),
        decoded_mb, reference=True)
    check("tiktoken decode_batch", tik.decode_batch(want, num_threads=CORES), texts)
    row("decode_batch", f"tiktoken decode_batch, {CORES} threads",
        best_time(lambda: tik.decode_batch(want, num_threads=CORES), min_time), decoded_mb)
    check("tokenizers decode", [hf.decode(w, skip_special_tokens=False) for w in want], texts)
    row("decode_batch", "tokenizers decode, one sequence after another",
        best_time(lambda: [hf.decode(w, skip_special_tokens=False) for w in want], min_time), decoded_mb)

    # Padded arrays of width 128, cut and padded, against tokenizers set to do the same.
    padded = tokenizers.Tokenizer.from_file(str(json_path))
    padded.truncation = tokenizers.Truncation(max_length=PADDED_WIDTH)
    padded.padding = tokenizers.Padding(pad_id=0, length=PADDED_WIDTH)
    padded = padded.compile()

    def theirs_padded():
        encodings = padded.encode_batch(paragraphs, add_special_tokens=False)
        return (np.array([e.ids for e in encodings], dtype=np.uint32),
                np.array([e.attention_mask for e in encodings], dtype=np.uint8))

    mine = ours.encode_batch(paragraphs, max_length=PADDED_WIDTH)
    ids, mask = theirs_padded()
    if not (np.array_equal(mine["input_ids"], ids) and np.array_equal(mine["attention_mask"], mask)):
        raise SystemExit("encode_batch: arrays differ from tokenizers'; not timed")
    row("encode_batch (padded, 128)", "velkorin encode_batch, all cores",
        best_time(lambda: ours.encode_batch(paragraphs, max_length=PADDED_WIDTH), min_time), reference=True)
    row("encode_batch (padded, 128)", "tokenizers encode_batch with padding and truncation, to numpy",
        best_time(theirs_padded, min_time))

    # decode_array against decode of the same million ids.
    million = np.array([i for w in want for i in w][:1_000_000], dtype=np.uint32)
    as_list = million.tolist()
    text = ours.decode(as_list)
    check("decode_array", ours.decode_array(million), text)
    million_mb = len(text.encode()) / 1e6
    row("decode, a million ids", "velkorin decode_array (numpy uint32)",
        best_time(lambda: ours.decode_array(million), min_time), million_mb, reference=True)
    row("decode, a million ids", "velkorin decode (list of int)", best_time(lambda: ours.decode(as_list), min_time),
        million_mb)
    row("decode, a million ids", "velkorin decode of the array's .tolist()",
        best_time(lambda: ours.decode(million.tolist()), min_time), million_mb)
    return rows, scaling, {"mb": mb, "texts": len(paragraphs), "ids": n_ids}


def table(rows, sizes):
    lines = [f"Batch methods, MB/s of UTF-8 text (decode: of the decoded text); {CORES} logical CPUs.", ""]
    for encoding, size in sizes.items():
        lines.append(f"**{encoding}**: {size['texts']} paragraphs, {size['mb']:.1f} MB, {size['ids']} ids.")
    lines += ["", "| encoding | method | who | MB/s | how many times faster velkorin is | note |",
              "|---|---|---|---|---|---|"]
    for encoding in sizes:
        for group in dict.fromkeys(r["group"] for r in rows if r["encoding"] == encoding):
            group_rows = [r for r in rows if r["encoding"] == encoding and r["group"] == group]
            ours = next(r["mb_per_s"] for r in group_rows if r["reference"])
            for r in group_rows:
                ratio = "" if r["who"].startswith("velkorin") else f"{ours / r['mb_per_s']:.1f}×"
                lines.append(f"| {encoding} | {group} | {r['who']} | {r['mb_per_s']:.0f} | {ratio} | {r['note']} |")
    return "\n".join(lines) + "\n"


def plot(scalings, rows, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("note: matplotlib is not installed; no plot")
        return
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for (encoding, by_method), color in zip(scalings.items(), ("tab:blue", "tab:orange")):
        lists, counts = by_method["encode_ordinary_batch"], by_method["count_tokens_batch"]
        threads = sorted(lists)
        ax.plot(threads, [lists[t] for t in threads], "o-", color=color, label=f"encode_ordinary_batch, {encoding}")
        ax.plot(threads, [counts[t] for t in threads], "s--", color=color, alpha=0.6,
                label=f"count_tokens_batch (no lists), {encoding}")
        ax.plot(threads, [0.7 * t * lists[1] for t in threads], ":", color=color,
                label=f"0.7 × threads × encode_ordinary_batch on 1 thread, {encoding}")
        for r in rows:
            if r["encoding"] == encoding and r["who"].startswith("tokenizers encode_batch, then"):
                ax.axhline(r["mb_per_s"], color=color, linestyle="-.", linewidth=0.8,
                           label=f"tokenizers encode_batch + .ids, all cores, {encoding}")
    ax.set_xlabel("num_threads")
    ax.set_ylabel("MB/s (brown.txt paragraphs)")
    ax.set_title("encode_ordinary_batch scaling")
    ax.set_ylim(bottom=0)
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"wrote {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="the first 3000 paragraphs only")
    parser.add_argument("--min-time", type=float, default=1.0, help="seconds per timing (default 1)")
    parser.add_argument("--no-plot", action="store_true")
    args = parser.parse_args()

    brown = (SHARED / "corpus" / "english" / "brown.txt").read_text(encoding="utf-8")
    paragraphs = [p for p in brown.split("\n\n") if p]
    if args.quick:
        paragraphs = paragraphs[:3000]
    cache = compare.fill_tiktoken_cache()
    all_rows, scalings, sizes = [], {}, {}
    for encoding, name in compare.PAIRS:
        rows, scaling, size = measure(encoding, SHARED / "tokenizers" / name, paragraphs, args.min_time, cache)
        all_rows += rows
        scalings[encoding] = scaling
        sizes[encoding] = size
        for method, by_threads in scaling.items():
            one = by_threads[1]
            print(f"{encoding} {method}: " + ", ".join(f"{t} threads {v / one:.1f}×" for t, v in sorted(by_threads.items())))

    import tiktoken
    import tokenizers

    text = table(all_rows, sizes)
    text += (f"\nMeasured {time.strftime('%Y-%m-%d')} on {platform.machine()}, Python {platform.python_version()}, "
             f"tiktoken {tiktoken.__version__}, tokenizers {tokenizers.__version__}; best of several runs each.\n")
    print(text)
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "batch.md").write_text(text, encoding="utf-8")
    (RESULTS / "batch.json").write_text(json.dumps({"rows": all_rows, "scaling": scalings, "sizes": sizes}, indent=1))
    if not args.no_plot:
        plot(scalings, all_rows, RESULTS / "batch_scaling.png")


if __name__ == "__main__":
    main()
