#!/usr/bin/env python3
"""Single-thread encode speed per writing system, beside tokenizers 1.x and tiktoken.

Every shared model (and GPT-2 from the bundled ranks) on English prose, code, and the UDHR
grouped by script, one call per paragraph. A cold pass is the first pass of a fresh process on
each side, made to load the file and encode the texts once, as when a corpus is tokenized
once (a later object in a long-lived process is not what such a user meets: tokenizers 1.x
then pays up to tens of ms more on its first call); warm is the best of three passes over
the same texts after a first, on objects of this process. Ids are checked equal before any time
counts. Then the long runs (ms per MB, and whether time stays linear), load time and memory
after load, per-call overhead and decode speed.

    PYTHONPATH=build/pkg python bench/bench_scripts.py [--quick] [--models gpt4o,llama2] [--cold-runs N] [--zoo]

The machine may be shared: every figure is the best of several runs.
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time
import unicodedata
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SHARED = ROOT.parent / "shared"
RESULTS = ROOT / "bench" / "results"
TIKTOKEN_OF = {"gpt4o.json": "o200k_base", "gpt35turbo.json": "cl100k_base", "r50k_base": "r50k_base"}
PUBLIC_URL = "https://openaipublic.blob.core.windows.net/encodings/{}.tiktoken"

# Script groups of the UDHR, by the Unicode names of a file's letters.
INDIC = ("DEVANAGARI", "BENGALI", "GURMUKHI", "GUJARATI", "ORIYA", "TAMIL", "TELUGU", "KANNADA",
         "MALAYALAM", "SINHALA")
GROUPS = ["Latin with diacritics", "Cyrillic", "Greek", "CJK", "Korean", "Japanese", "Indic", "Arabic", "Thai"]


def script_group(text: str) -> str | None:
    scripts = Counter()
    non_ascii_latin = 0
    for ch in text:
        if not ch.isalpha():
            continue
        name = unicodedata.name(ch, "")
        word = name.split(" ")[0]
        if word in ("HIRAGANA", "KATAKANA"):
            scripts["KANA"] += 1
        elif word == "CJK":
            scripts["HAN"] += 1
        else:
            scripts[word] += 1
        if word == "LATIN" and ord(ch) > 0x7F:
            non_ascii_latin += 1
    if not scripts:
        return None
    total = sum(scripts.values())
    if scripts["KANA"] > 0.1 * total:
        return "Japanese"
    top = scripts.most_common(1)[0][0]
    if top == "LATIN":
        return "Latin with diacritics" if non_ascii_latin > 0.01 * total else None
    return {"CYRILLIC": "Cyrillic", "GREEK": "Greek", "HAN": "CJK", "HANGUL": "Korean", "ARABIC": "Arabic",
            "THAI": "Thai"}.get(top, "Indic" if top in INDIC else None)


def workloads(quick: bool):
    brown = (SHARED / "corpus" / "english" / "brown.txt").read_text(encoding="utf-8")
    english = [p for p in brown.split("\n\n") if p]
    code_text = "".join(p.read_text(encoding="utf-8") for p in sorted((SHARED / "corpus" / "code").iterdir()))
    code = [p for p in code_text.split("\n\n") if p]
    if quick:
        english = english[:3000]
    groups = {g: [] for g in GROUPS}
    for path in sorted((SHARED / "corpus" / "udhr").glob("*.txt")):
        text = path.read_text(encoding="utf-8")
        g = script_group(text)
        if g is not None:
            groups[g].extend(line for line in text.split("\n") if line)
    groups["CJK"].extend(line for p in sorted((SHARED / "corpus" / "cjk").iterdir())
                         for line in p.read_text(encoding="utf-8").split("\n") if line)
    out = [("English prose", english), ("code", code)]
    for g in GROUPS:
        texts = groups[g]
        if quick:
            texts = texts[: max(200, len(texts) // 4)]
        out.append((g, texts))
    return out


def tiktoken_encoding(name):
    import tiktoken

    directory = Path(tempfile.mkdtemp(prefix="velkorin-bench-tiktoken-"))
    source = SHARED / "tiktoken" / f"{name}.tiktoken"
    if source.is_file():
        (directory / hashlib.sha1(PUBLIC_URL.format(name).encode()).hexdigest()).symlink_to(source)
    os.environ["TIKTOKEN_CACHE_DIR"] = str(directory)
    return tiktoken.get_encoding(name)


def models(selected, zoo=False):
    from velkorin import _tiktoken

    def files(directory):
        return [(p.stem, p) for p in sorted(directory.glob("*.json")) if not p.name.endswith(".config.json")]

    out = files(SHARED / "tokenizers")
    out.append(("r50k_base", Path(_tiktoken.get_cached_tokenizer_path("r50k_base"))))
    if zoo:
        out += files(SHARED / "tokenizers" / "zoo")
    if selected:
        out = [m for m in out if m[0] in selected]
    return out


def hf_encoder(path):
    import tokenizers

    tok = tokenizers.Tokenizer.from_file(str(path))
    return tok.compile() if hasattr(tok, "compile") else tok


def hf_encode_fn(enc):
    return lambda t: enc.encode(t, add_special_tokens=False).ids


def timed_pass(encode, texts):
    gc.disable()
    t0 = time.perf_counter()
    for t in texts:
        encode(t)
    elapsed = time.perf_counter() - t0
    gc.enable()
    return elapsed


def make_encode(which, path):
    if which == "velkorin":
        import velkorin

        return velkorin.Tokenizer(str(path)).encode_ordinary
    return hf_encode_fn(hf_encoder(path))


def cold_pass_here(which, path, texts_file):
    """The time of one pass over the texts, on an object made for it in this process."""
    texts = json.loads(Path(texts_file).read_text(encoding="utf-8"))
    encode = make_encode(which, path)
    gc.collect()
    print(timed_pass(encode, texts))


def cold_pass(which, path, texts_file):
    """The first pass of a fresh process, its load not counted."""
    out = subprocess.run([sys.executable, __file__, "--cold-pass", which, str(path), str(texts_file)],
                         capture_output=True, text=True, check=True).stdout
    return float(out.split()[-1])


def added_contents(path):
    """Texts holding an added token's content: the library splits them at it, which ordinary
    encoding does not do, so they are left out of the comparison."""
    doc = json.loads(Path(path).read_text(encoding="utf-8"))
    return [a["content"] for a in doc.get("added_tokens") or [] if a.get("content")]


def without_added(texts, added):
    if not added:
        return texts
    pattern = re.compile("|".join(map(re.escape, sorted(added, key=len, reverse=True))))
    return [t for t in texts if not pattern.search(t)]


def measure_model(name, path, work, cold_runs):
    import velkorin

    tk_name = TIKTOKEN_OF.get(path.name if name != "r50k_base" else name)
    tk = tiktoken_encoding(tk_name) if tk_name else None
    added = added_contents(path)
    rows = []
    for label, texts in work:
        texts = without_added(texts, added)
        if not texts:
            continue
        nbytes = sum(len(t.encode("utf-8")) for t in texts)
        ours = velkorin.Tokenizer(str(path))
        hf = hf_encode_fn(hf_encoder(path))
        # Ids first.
        for t in texts:
            a = ours.encode_ordinary(t)
            if a != hf(t):
                raise SystemExit(f"{name} {label}: ids differ from tokenizers on {t[:60]!r}")
            if tk is not None and a != tk.encode_ordinary(t):
                raise SystemExit(f"{name} {label}: ids differ from tiktoken on {t[:60]!r}")
        cold_v, cold_h = float("inf"), float("inf")
        with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".json") as texts_file:
            json.dump(texts, texts_file)
            texts_file.flush()
            for _ in range(cold_runs):
                cold_v = min(cold_v, cold_pass("velkorin", path, texts_file.name))
                cold_h = min(cold_h, cold_pass("tokenizers", path, texts_file.name))
        # Warm: each side's first pass fills its cache, then the best of three more, the sides
        # (tiktoken too) taking turns so that a change in the machine's load touches all alike,
        # and every pass starts with the caches of the core holding another library's tables.
        fresh, fresh_hf = make_encode("velkorin", path), make_encode("tokenizers", path)
        timed_pass(fresh, texts)
        timed_pass(fresh_hf, texts)
        warm_v = warm_h = warm_t = float("inf")
        for _ in range(3):
            warm_v = min(warm_v, timed_pass(fresh, texts))
            warm_h = min(warm_h, timed_pass(fresh_hf, texts))
            if tk is not None:
                warm_t = min(warm_t, timed_pass(tk.encode_ordinary, texts))
        warm_t = warm_t if tk is not None else None
        mb = nbytes / 1e6
        rows.append({"model": name, "corpus": label, "mb": mb, "texts": len(texts),
                     "cold": (mb / cold_v, mb / cold_h), "warm": (mb / warm_v, mb / warm_h),
                     "tiktoken": mb / warm_t if warm_t else None})
        print_row(rows[-1], flush=True)
    return rows


def print_row(r, flush=False):
    cv, ch = r["cold"]
    wv, wh = r["warm"]
    tk = f"{r['tiktoken']:6.1f} ({wv / r['tiktoken']:4.1f}x)" if r["tiktoken"] else "     —       "
    print(f"| {r['model']:<12} | {r['corpus']:<21} | {cv:6.1f} vs {ch:6.1f} ({cv / ch:4.2f}x) "
          f"| {wv:6.1f} vs {wh:6.1f} ({wv / wh:4.2f}x) | {tk} |", flush=flush)


def table_header():
    print("| model | corpus | cold MB/s: velkorin vs tokenizers | warm MB/s: velkorin vs tokenizers | tiktoken |")
    print("|---|---|---|---|---|")


# --- long runs ----------------------------------------------------------------------------


def long_runs(size):
    rng = random.Random(11)
    ranges = [(0x20, 0x7E), (0xA0, 0x24F), (0x370, 0x3FF), (0x400, 0x4FF), (0x600, 0x6FF), (0x900, 0x97F),
              (0xE00, 0xE7F), (0x3040, 0x30FF), (0x4E00, 0x9FFF), (0xAC00, 0xD7A3), (0x1F300, 0x1F6FF)]
    soup = []
    n = 0
    while n < size:
        lo, hi = rng.choice(ranges)
        c = chr(rng.randint(lo, hi))
        soup.append(c)
        n += len(c.encode("utf-8"))
    return [("letters", "a" * size), ("digits", "7" * size), ("spaces", " " * size),
            ("one CJK character", "中" * (size // 3)), ("byte soup", "".join(soup))]


def worst_cases(model_list):
    import velkorin

    print("\nLong runs, one call each on a fresh object: ms per MB (best of 3) at 1 MB, and 1 MB time over "
          "4 x 256 KB time (1.0 = linear)")
    labels = [label for label, _ in long_runs(1000)]
    print("| model | " + " | ".join(labels) + " |")
    print("|---|" + "---|" * len(labels))
    rows = []
    big, small = long_runs(1_000_000), long_runs(250_000)
    for name, path in model_list:
        # A fresh object for every call, so that no run is answered from what an earlier
        # one left in the cache of merged pieces.
        def cold_call(text):
            tok = velkorin.Tokenizer(str(path))
            return timed_pass(tok.encode_ordinary, [text])

        cells = []
        for (label, text), (_, part) in zip(big, small):
            t_big = min(cold_call(text) for _ in range(3))
            t_small = min(cold_call(part) for _ in range(3))
            mb = len(text.encode("utf-8")) / 1e6
            ms_per_mb = t_big * 1e3 / mb
            growth = t_big / max(4 * t_small, 1e-9)
            cells.append((ms_per_mb, growth))
        rows.append({"model": name, "cells": cells})
        print(f"| {name} | " + " | ".join(f"{ms:.1f} ({g:.1f})" for ms, g in cells) + " |", flush=True)
    return {"labels": labels, "rows": rows}


# --- load, memory, call overhead, decode -------------------------------------------------

MEMORY_PROBE = r"""
import gc, sys, time
def rss():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * 4096
which, path = sys.argv[1], sys.argv[2]
if which == 'velkorin':
    import velkorin
    make = lambda: velkorin.Tokenizer(path)
else:
    import tokenizers
    make = lambda: tokenizers.Tokenizer.from_file(path).compile()
gc.collect()
before = rss()
t0 = time.perf_counter(); obj = make(); first = time.perf_counter() - t0
gc.collect()
after = rss()
obj.encode_ordinary('hello world') if which == 'velkorin' else obj.encode('hello world')
print(first, after - before)
"""


def load_and_memory(model_list):
    print("\nLoad (first load in a fresh process, ms) and resident memory after load (MB)")
    print("| model | velkorin load | tokenizers from_file + compile | velkorin memory | tokenizers memory |")
    print("|---|---|---|---|---|")
    env = dict(os.environ)
    rows = []
    for name, path in model_list:
        cells = []
        for which in ("velkorin", "tokenizers"):
            best_t, best_m = float("inf"), float("inf")
            for _ in range(2):
                out = subprocess.run([sys.executable, "-c", MEMORY_PROBE, which, str(path)], env=env,
                                     capture_output=True, text=True, check=True).stdout.split()
                best_t, best_m = min(best_t, float(out[0])), min(best_m, float(out[1]))
            cells.append((best_t * 1e3, best_m / 1e6))
        rows.append({"model": name, "velkorin": cells[0], "tokenizers": cells[1]})
        print(f"| {name} | {cells[0][0]:.0f} | {cells[1][0]:.0f} | {cells[0][1]:.0f} | {cells[1][1]:.0f} |",
              flush=True)
    return rows


def overhead_and_decode(path):
    import velkorin

    ours = velkorin.Tokenizer(str(path))
    hf = hf_encoder(path)
    tk = tiktoken_encoding("o200k_base")
    calls = 200_000

    def per_call(fn):
        best = float("inf")
        for _ in range(5):
            t0 = time.perf_counter()
            for _ in range(calls):
                fn("hi")
            best = min(best, (time.perf_counter() - t0) / calls)
        return best * 1e9

    print("\nPer-call overhead, a 2-character text (ns per call), and decode (MB/s of English paragraphs), "
          f"{path.name}")
    print("| | velkorin | tiktoken | tokenizers |")
    print("|---|---|---|---|")
    overhead = (per_call(ours.encode_ordinary), per_call(tk.encode_ordinary),
                per_call(lambda t: hf.encode(t, add_special_tokens=False).ids))
    print("| encode call (ns) | " + " | ".join(f"{x:.0f}" for x in overhead) + " |")
    brown = (SHARED / "corpus" / "english" / "brown.txt").read_text(encoding="utf-8")
    paragraphs = [p for p in brown.split("\n\n") if p][:20000]
    ids = [ours.encode_ordinary(p) for p in paragraphs]
    for p, i in zip(paragraphs, ids):
        if ours.decode(i) != p or tk.decode(i) != p:
            raise SystemExit("decode differs on an English paragraph")
    mb = sum(len(p.encode("utf-8")) for p in paragraphs) / 1e6

    def decode_rate(fn):
        return mb / min(timed_pass(fn, ids) for _ in range(3))

    decode = (decode_rate(ours.decode), decode_rate(tk.decode),
              decode_rate(lambda i: hf.decode(i, skip_special_tokens=False)))
    print("| decode (MB/s) | " + " | ".join(f"{x:.0f}" for x in decode) + " |")
    return {"overhead_ns": overhead, "decode_mb_s": decode}


def plot(rows, path):
    """How many times faster than tokenizers 1.x, cold and warm, per model and corpus."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("note: matplotlib is not installed; no plot")
        return
    models = sorted({r["model"] for r in rows})
    corpora = [c for c in ["English prose", "code"] + GROUPS if any(r["corpus"] == c for r in rows)]
    fig, axes = plt.subplots(2, 1, figsize=(max(8, 1.1 * len(corpora) * len(models) / 4), 8), sharex=True)
    width = 0.8 / len(models)
    for ax, key in zip(axes, ("cold", "warm")):
        for m_i, model in enumerate(models):
            xs, ys = [], []
            for c_i, corpus in enumerate(corpora):
                r = next((r for r in rows if r["model"] == model and r["corpus"] == corpus), None)
                if r:
                    xs.append(c_i + m_i * width)
                    ys.append(r[key][0] / r[key][1])
            ax.bar(xs, ys, width, label=model)
        ax.axhline(1.5 if key == "cold" else 1.2, color="black", linewidth=0.8, linestyle="--")
        ax.axhline(1.0, color="grey", linewidth=0.8)
        ax.set_ylabel(f"{key}: x tokenizers 1.x")
    axes[1].set_xticks([i + 0.4 - width / 2 for i in range(len(corpora))])
    axes[1].set_xticklabels(corpora, rotation=30, ha="right")
    axes[0].legend(ncol=4, fontsize=8)
    axes[0].set_title("velkorin single-thread encode against tokenizers 1.x (dashed: the goal)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"plot: {path}")


def markdown(result):
    """The tables of a run as the README shows them."""
    out = []
    rows = result.get("scripts", [])
    if rows:
        models = sorted({r["model"] for r in rows})
        corpora = [c for c in ["English prose", "code"] + GROUPS if any(r["corpus"] == c for r in rows)]
        out.append("Times faster than tokenizers 1.x, cold / warm (single thread, one call per paragraph):\n")
        out.append("| corpus | " + " | ".join(models) + " |")
        out.append("|---|" + "---|" * len(models))
        for c in corpora:
            cells = []
            for m in models:
                r = next((r for r in rows if r["model"] == m and r["corpus"] == c), None)
                cells.append(f"{r['cold'][0] / r['cold'][1]:.1f} / {r['warm'][0] / r['warm'][1]:.1f}" if r else "—")
            out.append(f"| {c} | " + " | ".join(cells) + " |")
        out.append("\nMB/s, velkorin against tokenizers 1.x, cold and warm, and tiktoken (no cache, so one figure):\n")
        out.append("| model | corpus | cold | warm | tiktoken |")
        out.append("|---|---|---|---|---|")
        for r in rows:
            if r["model"] not in ("gpt4o", "llama2", "r50k_base"):
                continue
            tk = f"{r['tiktoken']:.0f} ({r['warm'][0] / r['tiktoken']:.1f}×)" if r.get("tiktoken") else "—"
            out.append(f"| {r['model']} | {r['corpus']} | {r['cold'][0]:.0f} vs {r['cold'][1]:.0f} | "
                       f"{r['warm'][0]:.0f} vs {r['warm'][1]:.0f} | {tk} |")
    worst = result.get("worst")
    if worst:
        out.append("\nLong runs, one call of 1 MB on a fresh object, ms (1 MB time over four times 256 KB time):\n")
        out.append("| model | " + " | ".join(worst["labels"]) + " |")
        out.append("|---|" + "---|" * len(worst["labels"]))
        for r in worst["rows"]:
            out.append(f"| {r['model']} | " + " | ".join(f"{ms:.0f} ({g:.1f})" for ms, g in r["cells"]) + " |")
    load = result.get("load")
    if load:
        out.append("\nLoad in a fresh process (ms) and resident memory after load (MB):\n")
        out.append("| model | velkorin load | tokenizers from_file + compile | velkorin memory | tokenizers memory |")
        out.append("|---|---|---|---|---|")
        for r in load:
            out.append(f"| {r['model']} | {r['velkorin'][0]:.0f} | {r['tokenizers'][0]:.0f} | "
                       f"{r['velkorin'][1]:.0f} | {r['tokenizers'][1]:.0f} |")
    calls = result.get("calls")
    if calls:
        o, d = calls["overhead_ns"], calls["decode_mb_s"]
        out.append("\n| gpt4o | velkorin | tiktoken | tokenizers |")
        out.append("|---|---|---|---|")
        out.append("| encode of a 2-character text (ns a call) | " + " | ".join(f"{x:.0f}" for x in o) + " |")
        out.append("| decode of English paragraphs (MB/s) | " + " | ".join(f"{x:.0f}" for x in d) + " |")
    return "\n".join(out) + "\n"


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="a quarter of each corpus")
    ap.add_argument("--models", default="", help="comma-separated model names (default: all)")
    ap.add_argument("--zoo", action="store_true", help="also the files of tokenizers/zoo (selectable by --models)")
    ap.add_argument("--cold-runs", type=int, default=2)
    ap.add_argument("--only", default="", help="comma-separated sections: scripts,worst,load,calls")
    ap.add_argument("--markdown", action="store_true", help="only write scripts.md and the plot from scripts.json")
    ap.add_argument("--cold-pass", nargs=3, metavar=("WHICH", "PATH", "TEXTS"), help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.cold_pass:
        cold_pass_here(*args.cold_pass)
        return
    if args.markdown:
        result = json.loads((RESULTS / "scripts.json").read_text(encoding="utf-8"))
        (RESULTS / "scripts.md").write_text(markdown(result), encoding="utf-8")
        if "scripts" in result:
            plot(result["scripts"], RESULTS / "scripts.png")
        return
    selected = [m for m in args.models.split(",") if m]
    sections = set(args.only.split(",")) if args.only else {"scripts", "worst", "load", "calls"}
    model_list = models(selected, args.zoo)
    result = {}
    if "scripts" in sections:
        work = workloads(args.quick)
        print("Single thread, one call per paragraph, MB/s; cold = the first pass of a fresh process, "
              "best of", args.cold_runs, "; warm = best of 3 passes after a first; tiktoken warm (it keeps no "
              "cache); texts holding an added token's content left out")
        table_header()
        rows = []
        for name, path in model_list:
            rows += measure_model(name, path, work, args.cold_runs)
        result["scripts"] = rows
    if "worst" in sections:
        result["worst"] = worst_cases(model_list)
    if "load" in sections:
        result["load"] = load_and_memory(model_list)
    if "calls" in sections:
        result["calls"] = overhead_and_decode(SHARED / "tokenizers" / "gpt4o.json")
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "scripts.json").write_text(json.dumps(result, indent=1), encoding="utf-8")
    (RESULTS / "scripts.md").write_text(markdown(result), encoding="utf-8")
    print(f"tables: {RESULTS / 'scripts.md'}")
    if "scripts" in result:
        plot(result["scripts"], RESULTS / "scripts.png")


if __name__ == "__main__":
    main()
