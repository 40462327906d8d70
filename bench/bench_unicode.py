#!/usr/bin/env python3
"""What the Unicode 16.0 data costs: normalization and the regex fallback, beside tokenizers 1.x.

- NFC, NFKC: qwen3's vocabulary with each normalizer (the 16.0 data packaged for ICU, its quick
  check, and the stage's own composition of the 16.0 starter pairs), on English prose, the UDHR
  and CJK; also the first call of a fresh process, which builds the quick-check tables.
- Regex fallback: llama3's vocabulary with its split pattern written so that no hand-written
  splitter stands for it (the letter run as a group), so PCRE2 splits with classes widened to
  16.0.

Ids are checked equal before any time counts. The machine may be shared: every figure is the
best of five passes.

    PYTHONPATH=build/pkg python bench/bench_unicode.py
"""

from __future__ import annotations

import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import tokenizers
import velkorin

ROOT = Path(__file__).resolve().parents[1]
SHARED = ROOT.parent / "shared"


def corpus() -> dict[str, list[str]]:
    c = SHARED / "corpus"
    brown = (c / "english" / "brown.txt").read_text(encoding="utf-8")
    return {
        "English paragraphs": [p for p in brown.split("\n\n") if p],
        "UDHR, 532 languages": [p.read_text(encoding="utf-8") for p in sorted((c / "udhr").glob("*.txt"))],
        "CJK": [p.read_text(encoding="utf-8") for p in sorted((c / "cjk").glob("*.txt"))],
    }


def best_of(fn, runs=5) -> float:
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def variant(base: str, edit) -> Path:
    doc = json.loads((SHARED / "tokenizers" / f"{base}.json").read_text(encoding="utf-8"))
    doc["added_tokens"] = []  # ordinary text only, on both sides
    edit(doc)
    path = Path(tempfile.mkdtemp()) / f"{base}-variant.json"
    path.write_text(json.dumps(doc))
    return path


def row(label: str, path: Path, texts: list[str]) -> str:
    ours = velkorin.Tokenizer(str(path))
    oracle = tokenizers.Tokenizer.from_file(str(path)).compile()
    for t in texts:
        assert ours.encode_ordinary(t) == oracle.encode(t, add_special_tokens=False).ids, (label, t[:60])
    mb = sum(len(t.encode("utf-8")) for t in texts) / 1e6
    a = mb / best_of(lambda: [ours.encode_ordinary(t) for t in texts])
    b = mb / best_of(lambda: [oracle.encode(t, add_special_tokens=False) for t in texts])
    return f"| {label} | **{a:.0f}** | {b:.0f} ({a / b:.1f}×) |"


def first_call_ms(path: Path) -> float:
    code = (
        "import time, velkorin; tok = velkorin.Tokenizer(%r); t = time.perf_counter(); "
        "tok.encode_ordinary('caf\\u00e9 \\U0001F600 x\\u0301'); print((time.perf_counter() - t) * 1e3)" % str(path)
    )
    runs = [float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout)
            for _ in range(3)]
    return min(runs)


def main() -> None:
    texts = corpus()
    print("Single thread, MB/s of UTF-8 text; in brackets how many times faster velkorin is.\n")
    print("| model and text | velkorin | tokenizers |")
    print("|---|---|---|")
    for form in ("NFC", "NFKC"):
        path = variant("qwen3", lambda d, f=form: d.__setitem__("normalizer", {"type": f}))
        for name, group in texts.items():
            print(row(f"qwen3 {form}, {name}", path, group))
        print(f"| qwen3 {form}, first call of a process (ms) | {first_call_ms(path):.1f} | |")

    def fallback(doc):
        split = doc["pre_tokenizer"]["pretokenizers"][0]["pattern"]
        split["Regex"] = split["Regex"].replace(r"\p{L}+", r"(?:\p{L})+")

    path = variant("llama3", fallback)
    for name, group in texts.items():
        print(row(f"llama3 regex fallback, {name}", path, group))


if __name__ == "__main__":
    main()
