#!/usr/bin/env python3
"""velkorin side by side with tiktoken, tokenizers, tokendagger and bpe-openai.

One process, the same texts, the same vocabularies: gpt4o.json against o200k_base and
gpt35turbo.json against cl100k_base. Every implementation's ids (and decoded texts) are checked
against the reference before its time counts; a velkorin mismatch makes the run fail.

    python bench/compare.py [--quick] [--min-time S] [--no-plot]

Prints one table (MB/s, tokens/s, and how many times faster velkorin is) and writes
bench/results/compare.{md,json,png}.
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import importlib.util
import json
import os
import platform
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SHARED = ROOT.parent / "shared"
RESULTS = ROOT / "bench" / "results"
PAIRS = [("o200k_base", "gpt4o.json"), ("cl100k_base", "gpt35turbo.json")]
PUBLIC_URL = "https://openaipublic.blob.core.windows.net/encodings/{}.tiktoken"


def load_tiktoken_helper():
    """velkorin._tiktoken, importable even while the extension is not built."""
    module_spec = importlib.util.spec_from_file_location(
        "velkorin_tiktoken_bench", ROOT / "python" / "velkorin" / "_tiktoken.py"
    )
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


tt = load_tiktoken_helper()


# --- the contestants ----------------------------------------------------------------------


class Contestant:
    """One implementation bound to one vocabulary. Each callable returns what the user gets."""

    def __init__(self, name, encode, decode, encode_batch=None, decode_batch=None, note=""):
        self.name = name
        self.encode = encode
        self.decode = decode
        self.encode_batch = encode_batch
        self.decode_batch = decode_batch
        self.note = note


def velkorin_class():
    try:
        import velkorin
        from velkorin import _core  # noqa: F401
    except ImportError as e:
        print(f"note: velkorin is not importable ({e}); measuring the peers only")
        return None
    return velkorin.Tokenizer


def tiktoken_encoder(name, cache_dir):
    """tiktoken's own registered encoding, found offline in a cache we fill; failing that, an
    Encoding built from the rank file with the encoding's split pattern."""
    import tiktoken
    import tiktoken.load

    os.environ["TIKTOKEN_CACHE_DIR"] = str(cache_dir)
    try:
        return tiktoken.get_encoding(name), "registered encoding"
    except Exception as e:  # an older tiktoken without the encoding, say
        encoding_info = tt.ENCODINGS[name]
        ranks = tiktoken.load.load_tiktoken_bpe(str(SHARED / "tiktoken" / f"{name}.tiktoken"))
        enc = tiktoken.Encoding(
            name, pat_str=encoding_info["pattern"], mergeable_ranks=ranks, special_tokens=encoding_info["special_tokens"]
        )
        return enc, f"built from the rank file ({e})"


def fill_tiktoken_cache() -> Path:
    directory = Path(tempfile.mkdtemp(prefix="velkorin-bench-tiktoken-"))
    for name in tt.ENCODINGS:
        source = SHARED / "tiktoken" / f"{name}.tiktoken"
        if source.is_file():
            key = hashlib.sha1(PUBLIC_URL.format(name).encode()).hexdigest()
            (directory / key).symlink_to(source)
    return directory


def tokenizers_encoder(path):
    import tokenizers

    tok = tokenizers.Tokenizer.from_file(str(path))
    # The 1.x API compiles a tokenizer into an encoder; 0.x encodes directly.
    return tok if hasattr(tok, "encode") else tok.compile()


def contestants_for(encoding, json_path, velkorin_cls, tiktoken_cache):
    out = []
    if velkorin_cls is not None:
        v = velkorin_cls(str(json_path))
        batch = getattr(v, "encode_ordinary_batch", None)
        dbatch = getattr(v, "decode_batch", None)
        out.append(Contestant("velkorin", v.encode_ordinary, v.decode, batch, dbatch))

    enc, how = tiktoken_encoder(encoding, tiktoken_cache)
    out.append(
        Contestant("tiktoken", enc.encode_ordinary, enc.decode, enc.encode_ordinary_batch,
                   enc.decode_batch, note=how)
    )

    hf = tokenizers_encoder(json_path)
    out.append(
        Contestant(
            "tokenizers",
            lambda t: hf.encode(t, add_special_tokens=False).ids,
            lambda ids: hf.decode(ids, skip_special_tokens=False),
            lambda ts: [e.ids for e in hf.encode_batch(ts, add_special_tokens=False)],
        )
    )

    try:
        import tokendagger
        import tiktoken.load

        encoding_info = tt.ENCODINGS[encoding]
        ranks = tiktoken.load.load_tiktoken_bpe(str(SHARED / "tiktoken" / f"{encoding}.tiktoken"))
        td = tokendagger.Encoding(
            encoding, pat_str=encoding_info["pattern"], mergeable_ranks=ranks, special_tokens=encoding_info["special_tokens"]
        )
        out.append(Contestant("tokendagger", td.encode_ordinary, td.decode))
    except ImportError:
        print("note: tokendagger is not installed; skipped")
    except Exception as e:
        print(f"note: tokendagger failed to build {encoding} ({e}); skipped")

    try:
        import bpe_openai

        bo = bpe_openai.get_encoding(encoding)
        out.append(
            Contestant("bpe-openai", bo.encode_ordinary, bo.decode,
                       getattr(bo, "encode_ordinary_batch", None), getattr(bo, "decode_batch", None))
        )
    except ImportError:
        print("note: bpe-openai is not installed; skipped")
    except Exception as e:
        print(f"note: bpe-openai has no {encoding} ({e}); skipped")
    return out


# --- timing -------------------------------------------------------------------------------


def best_time(fn, min_time, min_runs=3, max_runs=50):
    """Best wall time of `fn()` over at least `min_runs` runs and `min_time` seconds."""
    best = float("inf")
    runs = 0
    start = time.perf_counter()
    gc.collect()
    while runs < min_runs or (time.perf_counter() - start < min_time and runs < max_runs):
        gc.disable()
        t0 = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - t0
        gc.enable()
        best = min(best, elapsed)
        runs += 1
    return best


def corpus(quick):
    brown = (SHARED / "corpus" / "english" / "brown.txt").read_text(encoding="utf-8")
    paragraphs = [p for p in brown.split("\n\n") if p]
    udhr = [p.read_text(encoding="utf-8") for p in sorted((SHARED / "corpus" / "udhr").glob("*.txt"))]
    code = [p.read_text(encoding="utf-8") for p in sorted((SHARED / "corpus" / "code").iterdir())]
    cjk = [p.read_text(encoding="utf-8") for p in sorted((SHARED / "corpus" / "cjk").iterdir())]
    if quick:
        paragraphs = paragraphs[:2000]
        brown = "\n\n".join(paragraphs)
        udhr = udhr[:100]
    return [
        ("English paragraphs", paragraphs),
        ("English, whole", [brown]),
        ("UDHR, 532 languages" if not quick else "UDHR, 100 languages", udhr),
        ("code", code),
        ("CJK", cjk),
    ]


class Table:
    def __init__(self):
        self.rows = []

    def add(self, section, model, workload, impl, seconds, nbytes, ntokens, ok, note=""):
        self.rows.append(dict(section=section, model=model, workload=workload, impl=impl,
                              seconds=seconds, bytes=nbytes, tokens=ntokens, ok=ok, note=note))

    def with_ratios(self):
        base = {}
        for r in self.rows:
            if r["impl"].startswith("velkorin"):
                base.setdefault((r["section"], r["model"], r["workload"]), r["seconds"])
        for r in self.rows:
            key = (r["section"], r["model"], r["workload"])
            fallback = next((x["seconds"] for x in self.rows if (x["section"], x["model"], x["workload"]) == key), None)
            ref = base.get(key, fallback)
            r["ratio"] = r["seconds"] / ref if ref and r["seconds"] == r["seconds"] else float("nan")
        return self.rows

    def render(self, markdown=False):
        rows = self.with_ratios()
        ratio_name = "velkorin is N× faster" if any(r["impl"].startswith("velkorin") for r in rows) \
            else "N× slower than the first"
        head = ["section", "model", "workload", "implementation", "MB/s", "M tokens/s", ratio_name, "ids"]
        body = []
        for r in rows:
            mbs = r["bytes"] / r["seconds"] / 1e6 if r["bytes"] else float("nan")
            tps = r["tokens"] / r["seconds"] / 1e6 if r["tokens"] else float("nan")
            ms = f"{r['seconds'] * 1e3:.2f} ms" if r["section"] == "load" else f"{mbs:,.1f}"
            body.append([r["section"], r["model"], r["workload"], r["impl"], ms,
                         "" if r["section"] == "load" else f"{tps:,.2f}", f"{r['ratio']:.2f}",
                         "same" if r["ok"] else "DIFFER" + (f" ({r['note']})" if r["note"] else "")])
        if markdown:
            lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
            lines += ["| " + " | ".join(row) + " |" for row in body]
            return "\n".join(lines)
        widths = [max(len(h), *(len(row[i]) for row in body)) for i, h in enumerate(head)]
        fmt = "  ".join("{:<%d}" % w if i < 4 or i == 7 else "{:>%d}" % w for i, w in enumerate(widths))
        lines = [fmt.format(*head), fmt.format(*["-" * w for w in widths])]
        previous = None
        for row in body:
            key = tuple(row[:3])
            if previous is not None and key != previous:
                lines.append("")
            previous = key
            lines.append(fmt.format(*row))
        return "\n".join(lines)


def reference_of(contestants):
    return next(c for c in contestants if c.name == "tiktoken")


def bench_encode(table, model, contestants, workloads, min_time):
    failures = 0
    for workload, texts in workloads:
        nbytes = sum(len(t.encode("utf-8")) for t in texts)
        # tiktoken is the reference: the published files must give its ids.
        reference = [reference_of(contestants).encode(t) for t in texts]
        for c in contestants:
            try:
                ids = [c.encode(t) for t in texts]
            except Exception as e:
                if c.name in ("velkorin", "tiktoken"):
                    raise
                print(f"note: {c.name} refuses {model} / {workload} ({type(e).__name__}: {e}); skipped")
                continue
            ok = ids == reference
            if not ok and c.name == "velkorin":
                failures += 1
            if not ok:
                bad = sum(a != b for a, b in zip(ids, reference))
                print(f"MISMATCH: {c.name} on {model} / {workload}: {bad} of {len(texts)} texts differ")
            seconds = best_time(lambda: [c.encode(t) for t in texts], min_time)
            table.add("encode", model, workload, c.name, seconds, nbytes, sum(map(len, reference)), ok)
        if len(texts) > 1:
            for c in contestants:
                if c.encode_batch is None:
                    continue
                try:
                    ids = c.encode_batch(texts)
                except Exception as e:
                    if c.name in ("velkorin", "tiktoken"):
                        raise
                    print(f"note: {c.name} batch refuses {model} / {workload} ({e}); skipped")
                    continue
                ok = ids == reference
                if not ok:
                    print(f"MISMATCH: {c.name} batch on {model} / {workload}")
                    failures += c.name == "velkorin"
                seconds = best_time(lambda: c.encode_batch(texts), min_time)
                table.add("encode, batch", model, workload, c.name + " (batch)", seconds, nbytes,
                          sum(map(len, reference)), ok)
    return failures


def bench_decode(table, model, contestants, workloads, min_time):
    failures = 0
    reference_encode = reference_of(contestants).encode
    for workload, texts in workloads:
        if workload not in ("English paragraphs", "English, whole"):
            continue
        all_ids = [reference_encode(t) for t in texts]
        nbytes = sum(len(t.encode("utf-8")) for t in texts)
        ntokens = sum(map(len, all_ids))
        for c in contestants:
            try:
                out = [c.decode(ids) for ids in all_ids]
            except Exception as e:
                if c.name in ("velkorin", "tiktoken"):
                    raise
                print(f"note: {c.name} decode refuses {model} / {workload} ({e}); skipped")
                continue
            ok = out == texts
            if not ok:
                print(f"MISMATCH: {c.name} decode on {model} / {workload}")
                failures += c.name == "velkorin"
            seconds = best_time(lambda: [c.decode(ids) for ids in all_ids], min_time)
            table.add("decode", model, workload, c.name, seconds, nbytes, ntokens, ok)
        if len(texts) > 1:
            for c in contestants:
                if c.decode_batch is None:
                    continue
                ok = c.decode_batch(all_ids) == texts
                failures += (not ok) and c.name == "velkorin"
                seconds = best_time(lambda: c.decode_batch(all_ids), min_time)
                table.add("decode, batch", model, workload, c.name + " (batch)", seconds, nbytes, ntokens, ok)
    return failures


def bench_load(table, velkorin_cls, min_time):
    import tokenizers

    files = sorted(p for p in (SHARED / "tokenizers").glob("*.json") if not p.name.endswith(".config.json"))
    compile_step = not hasattr(tokenizers.Tokenizer, "encode")
    for path in files:
        if velkorin_cls is not None:
            table.add("load", path.name, "Tokenizer(path)", "velkorin",
                      best_time(lambda: velkorin_cls(str(path)), min_time, min_runs=3, max_runs=5), 0, 0, True)
        table.add("load", path.name, "Tokenizer(path)", "tokenizers from_file",
                  best_time(lambda: tokenizers.Tokenizer.from_file(str(path)), min_time, 3, 5), 0, 0, True)
        if compile_step:
            table.add("load", path.name, "Tokenizer(path)", "tokenizers from_file + compile",
                      best_time(lambda: tokenizers_encoder(path), min_time, 3, 5), 0, 0, True)


def worst_cases(velkorin_cls, generated):
    """Long single pieces: one million letters, digits and spaces, on every model."""
    if velkorin_cls is None:
        return []
    models = sorted(p for p in (SHARED / "tokenizers").glob("*.json") if not p.name.endswith(".config.json"))
    models += [Path(p) for p in generated]
    texts = [("'a' x 1,000,000", "a" * 1_000_000), ("1 MB of digits", "7" * 1_000_000),
             ("1 MB of spaces", " " * 1_000_000)]
    rows = []
    for path in models:
        tok = velkorin_cls(str(path))
        times = []
        for _, text in texts:
            t0 = time.perf_counter()
            tok.encode_ordinary(text)
            times.append(time.perf_counter() - t0)
        rows.append((path.name, times))
    return rows, [label for label, _ in texts]


def plot(table, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("note: matplotlib is not installed; no plot")
        return
    rows = [r for r in table.rows if r["section"] in ("encode", "encode, batch", "decode")]
    groups = []
    for r in rows:
        key = (r["model"], r["section"].split(",")[0], r["workload"])
        if key not in groups:
            groups.append(key)
    impls = []
    for r in rows:
        if r["impl"] not in impls:
            impls.append(r["impl"])
    models = [m for m, _ in PAIRS]
    fig, axes = plt.subplots(len(models), 1, figsize=(15, 5.5 * len(models)), squeeze=False)
    for ax, (encoding, json_name) in zip(axes[:, 0], PAIRS):
        label = f"{json_name} / {encoding}"
        mine = [g for g in groups if g[0] == label]
        width = 0.8 / max(len(impls), 1)
        for k, impl in enumerate(impls):
            xs, ys = [], []
            for i, g in enumerate(mine):
                r = next((r for r in rows if (r["model"], r["section"].split(",")[0], r["workload"]) == g
                          and r["impl"] == impl), None)
                if r is not None:
                    xs.append(i + (k - len(impls) / 2) * width + width / 2)
                    ys.append(r["bytes"] / r["seconds"] / 1e6)
            if xs:
                ax.bar(xs, ys, width, label=impl)
        ax.set_xticks(range(len(mine)))
        ax.set_xticklabels([f"{s}\n{w}" for _, s, w in mine], fontsize=8)
        ax.set_ylabel("MB/s (log)")
        ax.set_yscale("log")
        ax.set_title(label)
        ax.legend(fontsize=8, ncol=4)
        ax.grid(axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"plot: {path}")


def versions():
    out = {"python": platform.python_version(), "machine": platform.machine(), "cpus": os.cpu_count()}
    for mod in ("velkorin", "tiktoken", "tokenizers", "tokendagger", "bpe_openai"):
        try:
            out[mod] = getattr(__import__(mod), "__version__", "?")
        except ImportError:
            out[mod] = None
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="a tenth of the texts, shorter timing")
    ap.add_argument("--min-time", type=float, default=None, help="seconds per measurement (default 0.5)")
    ap.add_argument("--no-plot", action="store_true")
    args = ap.parse_args(argv)
    min_time = args.min_time if args.min_time is not None else (0.1 if args.quick else 0.5)
    if not (SHARED / "corpus").is_dir() or not (SHARED / "tokenizers").is_dir():
        print(f"../shared is not present at {SHARED}; nothing to measure")
        return 1

    env = versions()
    print("versions: " + ", ".join(f"{k} {v}" for k, v in env.items()))
    velkorin_cls = velkorin_class()
    tiktoken_cache = fill_tiktoken_cache()
    workloads = corpus(args.quick)
    table = Table()
    failures = 0
    for encoding, json_name in PAIRS:
        model = f"{json_name} / {encoding}"
        contestants = contestants_for(encoding, SHARED / "tokenizers" / json_name, velkorin_cls, tiktoken_cache)
        notes = [f"{c.name}: {c.note}" for c in contestants if c.note]
        print(f"measuring {model}: " + ", ".join(c.name for c in contestants)
              + (f" [{'; '.join(notes)}]" if notes else ""))
        failures += bench_encode(table, model, contestants, workloads, min_time)
        failures += bench_decode(table, model, contestants, workloads, min_time)
    bench_load(table, velkorin_cls, min_time)

    generated = []
    if velkorin_cls is not None:
        cache = Path(tempfile.mkdtemp(prefix="velkorin-bench-json-"))
        os.environ["TIKTOKEN_CACHE_DIR"] = str(tiktoken_cache)
        generated = [tt._get_cached_tokenizer_path(n, url_base="http://127.0.0.1:9", cache_dir=cache)
                     for n in tt.ENCODINGS]
    worst = worst_cases(velkorin_cls, generated)

    print()
    print(table.render())
    if worst:
        rows, labels = worst
        print("\nvelkorin on single long pieces, seconds per encode_ordinary call")
        print(f"{'model':<42}" + "".join(f"{label:>18}" for label in labels))
        for name, times in rows:
            print(f"{name:<42}" + "".join(f"{t:>18.3f}" for t in times))

    RESULTS.mkdir(parents=True, exist_ok=True)
    md = [f"Measured {time.strftime('%Y-%m-%d')} on {env['cpus']} logical CPUs ({env['machine']}), "
          + ", ".join(f"{k} {v}" for k, v in env.items() if k not in ("cpus", "machine") and v), "",
          table.render(markdown=True)]
    if worst:
        rows, labels = worst
        md += ["", "| model | " + " | ".join(labels) + " |", "|---|" + "---|" * len(labels)]
        md += [f"| {n} | " + " | ".join(f"{t:.3f} s" for t in times) + " |" for n, times in rows]
    (RESULTS / "compare.md").write_text("\n".join(md) + "\n", encoding="utf-8")
    (RESULTS / "compare.json").write_text(json.dumps({"versions": env, "rows": table.rows,
                                                      "worst_cases": worst}, indent=1), encoding="utf-8")
    print(f"\ntable: {RESULTS / 'compare.md'}")
    if not args.no_plot:
        plot(table, RESULTS / "compare.png")
    if failures:
        print(f"FAILED: velkorin differs from the reference in {failures} measurement(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
