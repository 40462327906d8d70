#!/usr/bin/env python3
"""Special-token-aware encode beside tokenizers 1.x and tiktoken.

velkorin's encode_special (all the model's added tokens registered, as a wrapper
registers them) against its own encode_ordinary, tokenizers' encode (which always
matches the added tokens) and, for o200k, tiktoken's encode with every special
allowed. One call per text, on three workloads:

- Brown paragraphs without any special token: what the matcher's pass costs on
  ordinary text (encode_special should run at encode_ordinary's speed);
- the same paragraphs as chat turns, framed by the model's own special tokens;
- the whole Brown corpus as one text with a special token between paragraphs.

Where a workload has many texts, encode_special_batch on all cores runs beside
tokenizers' and tiktoken's batch encoders. Ids are checked equal with tokenizers
before any time counts. The machine may be shared: every figure is the best of
several rounds, and the rounds interleave the contestants.

    PYTHONPATH=build/pkg python bench/bench_special.py [--quick] [--min-time S]
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import json
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SHARED = ROOT.parent / "shared"
PUBLIC_URL = "https://openaipublic.blob.core.windows.net/encodings/{}.tiktoken"

# model file -> (how a chat turn is framed, the special between documents,
# the tiktoken encoding with the same ids)
MODELS = {
    "gpt4o.json": ("{}<|endoftext|>", "<|endoftext|>", "o200k_base"),
    "llama3.json": ("<|start_header_id|>user<|end_header_id|>\n\n{}<|eot_id|>", "<|end_of_text|>", None),
    "qwen3.json": ("<|im_start|>user\n{}<|im_end|>\n", "<|endoftext|>", None),
    "gemma3.json": ("<start_of_turn>user\n{}<end_of_turn>\n", "<eos>", None),
}


def best_times(fns, min_time, min_rounds=3, max_rounds=30):
    """Best wall time of each fn, measured in interleaved rounds so that a busy
    spell of the machine falls on all of them alike."""
    best = [float("inf")] * len(fns)
    start, rounds = time.perf_counter(), 0
    gc.collect()
    while rounds < min_rounds or (time.perf_counter() - start < min_time * len(fns) and rounds < max_rounds):
        for i, fn in enumerate(fns):
            gc.disable()
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
            gc.enable()
        rounds += 1
    return best


def tokenizers_encoder(path):
    import tokenizers

    tok = tokenizers.Tokenizer.from_file(str(path))
    return tok if hasattr(tok, "encode") else tok.compile()


def tiktoken_encoder(name):
    """tiktoken's registered encoding, read offline from a cache pointing at the shared rank file."""
    import tiktoken

    cache = Path(tempfile.mkdtemp(prefix="velkorin-bench-tiktoken-"))
    source = SHARED / "tiktoken" / f"{name}.tiktoken"
    (cache / hashlib.sha1(PUBLIC_URL.format(name).encode()).hexdigest()).symlink_to(source)
    os.environ["TIKTOKEN_CACHE_DIR"] = str(cache)
    return tiktoken.get_encoding(name)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer paragraphs, shorter timing")
    parser.add_argument("--min-time", type=float, default=None, help="seconds per measurement (default 1, quick 0.2)")
    args = parser.parse_args(argv)
    min_time = args.min_time if args.min_time is not None else (0.2 if args.quick else 1.0)

    import velkorin

    brown = (SHARED / "corpus" / "english" / "brown.txt").read_text(encoding="utf-8")
    paragraphs = [p for p in brown.split("\n\n") if p]
    if args.quick:
        paragraphs = paragraphs[:3000]

    rows, failures = [], 0
    for name, (turn, separator, tiktoken_name) in MODELS.items():
        path = SHARED / "tokenizers" / name
        document = json.loads(path.read_text(encoding="utf-8"))
        added = document["added_tokens"]
        ours = velkorin.Tokenizer(str(path))
        ours.set_special_tokens([a["content"] for a in added], [a["id"] for a in added],
                                [a["lstrip"] for a in added], [a["rstrip"] for a in added], 0)
        hf = tokenizers_encoder(path)
        contestants = [
            ("velkorin encode_special", ours.encode_special),
            ("velkorin encode_ordinary", ours.encode_ordinary),
            ("tokenizers encode", lambda t, hf=hf: hf.encode(t, add_special_tokens=False).ids),
        ]
        batches = [
            ("velkorin encode_special_batch", ours.encode_special_batch),
            ("tokenizers encode_batch", lambda ts, hf=hf: [e.ids for e in hf.encode_batch(ts, add_special_tokens=False)]),
        ]
        if tiktoken_name:
            enc = tiktoken_encoder(tiktoken_name)
            contestants.append(("tiktoken encode", lambda t, enc=enc: enc.encode(t, allowed_special="all")))
            batches.append(("tiktoken encode_batch", lambda ts, enc=enc: enc.encode_batch(ts, allowed_special="all")))
        workloads = [
            ("paragraphs, no specials", paragraphs),
            ("chat turns", [turn.format(p) for p in paragraphs]),
            ("one text, specials between", [separator.join(paragraphs)]),
        ]
        for workload, texts in workloads:
            nbytes = sum(len(t.encode("utf-8")) for t in texts)
            want = [e.ids for e in hf.encode_batch(texts, add_special_tokens=False)]
            ntokens = sum(map(len, want))
            timed = []
            for label, fn in contestants:
                if "ordinary" in label and workload != "paragraphs, no specials":
                    continue  # ordinary encoding does not split at the specials: other ids
                ids = [fn(t) for t in texts]
                ok = ids == want
                if not ok:
                    bad = sum(a != b for a, b in zip(ids, want))
                    print(f"MISMATCH: {label} on {name} / {workload}: {bad} of {len(texts)} texts differ")
                    failures += label.startswith("velkorin")
                timed.append((label, lambda fn=fn: [fn(t) for t in texts], ok))
            if len(texts) > 1:
                for label, batch in batches:
                    ok = batch(texts) == want
                    if not ok:
                        print(f"MISMATCH: {label} on {name} / {workload}")
                        failures += label.startswith("velkorin")
                    timed.append((label, lambda batch=batch: batch(texts), ok))
            seconds = best_times([fn for _, fn, _ in timed], min_time)
            for (label, _, ok), s in zip(timed, seconds):
                rows.append((name.removesuffix(".json"), workload, label, nbytes / s / 1e6, ntokens / s / 1e6, s, ok))

    # Ratios against velkorin's own row of the same model, workload and kind (single or batch).
    def kind(label):
        return "batch" if "batch" in label else "single"

    base = {(m, w, kind(label)): s for m, w, label, _, _, s, _ in rows if label.startswith("velkorin encode_special")}
    head = ["model", "workload", "implementation", "MB/s", "M tokens/s", "velkorin is N× faster", "ids"]
    body = [[m, w, label, f"{mbs:,.1f}", f"{tps:,.2f}", f"{s / base[(m, w, kind(label))]:.2f}", "same" if ok else "DIFFER"]
            for m, w, label, mbs, tps, s, ok in rows]
    widths = [max(len(h), *(len(r[i]) for r in body)) for i, h in enumerate(head)]
    fmt = "  ".join(("{:<%d}" if i < 3 or i == 6 else "{:>%d}") % w for i, w in enumerate(widths))
    print(f"special-token encode, one call per text (batch rows: one call, all cores, {os.cpu_count()} here);"
          f" best of interleaved rounds (about {min_time:g} s each)")
    print(fmt.format(*head))
    print(fmt.format(*["-" * w for w in widths]))
    previous = None
    for r in body:
        if previous is not None and r[:2] != previous:
            print()
        previous = r[:2]
        print(fmt.format(*r))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
