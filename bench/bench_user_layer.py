"""The AutoTokenizer layer beside transformers' AutoTokenizer, on the same model folders.

Two rows per model: the call on 10,000 English paragraphs with padding, truncation to 512
and "np" tensors (the arrays checked equal first), and `encode` of one short text (the
ids checked equal first). Each time is the best of several runs: the machine is shared.

transformers needs the tokenizers 0.2x line, so it lives in .venv-hf; run from the main
venv, this script starts itself again there.

    PYTHONPATH=build/pkg .venv/bin/python bench/bench_user_layer.py
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SHARED = ROOT.parent / "shared"
MODELS = ["qwen3", "llama3", "gemma3"]
SHORT_TEXT = "Hello, how are you doing today? I'd like a table for two."

try:
    import transformers
except ImportError:
    hf_python = ROOT / ".venv-hf" / "bin" / "python"
    if hf_python.exists() and os.environ.get("VELKORIN_BENCH_REEXEC") != "1":
        os.environ["VELKORIN_BENCH_REEXEC"] = "1"
        os.execv(str(hf_python), [str(hf_python), *sys.argv])
    print("bench_user_layer: transformers is not installed (make test creates .venv-hf with it); skipped")
    sys.exit(0)

import numpy as np

os.environ.setdefault("HF_HUB_OFFLINE", "1")
transformers.logging.set_verbosity_error()

from velkorin import AutoTokenizer  # noqa: E402


def best_of(runs: int, fn) -> float:
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def folder_for(name: str, root: Path) -> Path:
    folder = root / name
    folder.mkdir()
    (folder / "tokenizer.json").symlink_to(SHARED / "tokenizers" / f"{name}.json")
    (folder / "tokenizer_config.json").symlink_to(SHARED / "tokenizers" / f"{name}.config.json")
    return folder


def main() -> None:
    brown = (SHARED / "corpus" / "english" / "brown.txt").read_text(encoding="utf-8")
    paragraphs = [p for p in brown.split("\n\n") if p.strip()][:10_000]
    mb = sum(len(p.encode()) for p in paragraphs) / 1e6
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name in MODELS:
            folder = folder_for(name, Path(tmp))
            ours = AutoTokenizer.from_pretrained(folder)
            theirs = transformers.AutoTokenizer.from_pretrained(str(folder))
            for tok in (ours, theirs):
                if tok.pad_token is None:
                    tok.pad_token = tok.eos_token

            def call(tok):
                return tok(paragraphs, padding=True, truncation=True, max_length=512, return_tensors="np")

            got, want = call(ours), call(theirs)
            for key in ("input_ids", "attention_mask"):
                assert np.array_equal(got[key], want[key]), f"{name}: {key} differ"
            t_ours, t_theirs = best_of(3, lambda: call(ours)), best_of(3, lambda: call(theirs))
            rows.append((name, f"call, 10,000 paragraphs ({mb:.1f} MB), padded np", t_ours, t_theirs))

            assert ours.encode(SHORT_TEXT) == theirs.encode(SHORT_TEXT), f"{name}: short text ids differ"
            n = 5000
            t_ours = best_of(5, lambda: [ours.encode(SHORT_TEXT) for _ in range(n)]) / n
            t_theirs = best_of(5, lambda: [theirs.encode(SHORT_TEXT) for _ in range(n)]) / n
            rows.append((name, f"encode of one short text ({len(SHORT_TEXT)} chars)", t_ours, t_theirs))

    print(f"AutoTokenizer layer beside transformers {transformers.__version__} (best of several runs; results checked equal)")
    print()
    print("| model | operation | velkorin | transformers | ratio |")
    print("|---|---|---|---|---|")
    for name, what, a, b in rows:
        unit = (lambda t: f"{t * 1e6:.1f} µs") if a < 1e-3 else (lambda t: f"{t * 1e3:.0f} ms")
        print(f"| {name} | {what} | {unit(a)} | {unit(b)} | {b / a:.1f}× |")


if __name__ == "__main__":
    main()
