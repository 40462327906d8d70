"""Encode a text with GPT-2 (r50k_base) and show what came out: `python -m velkorin.demo [FILE]`.

GPT-2's ranks ship with the package, so this needs no network. Without FILE it encodes the
project's README.md when run from a source tree, else a text bundled with the package.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

from velkorin import Tokenizer, _tiktoken

ENCODING = "r50k_base"


def default_text() -> tuple[Path, str]:
    here = Path(__file__).resolve().parent
    for candidate in (here.parents[1] / "README.md", here / "_tiktoken.py"):
        if candidate.is_file():
            return candidate, candidate.read_text(encoding="utf-8")
    raise SystemExit("no text to encode: pass a file name")


def throughput(tok: Tokenizer, text: str, min_seconds: float = 0.5) -> tuple[float, int]:
    """Best seconds per encode over repeated runs lasting about `min_seconds`."""
    best = float("inf")
    runs = 0
    start = time.perf_counter()
    while runs < 3 or time.perf_counter() - start < min_seconds:
        t0 = time.perf_counter()
        tok.encode_ordinary(text)
        best = min(best, time.perf_counter() - t0)
        runs += 1
    return best, runs


def main(argv: list[str]) -> int:
    if len(argv) > 1:
        source = Path(argv[1])
        text = source.read_text(encoding="utf-8")
    else:
        source, text = default_text()

    t0 = time.perf_counter()
    path = _tiktoken.get_cached_tokenizer_path(ENCODING)
    t1 = time.perf_counter()
    tok = Tokenizer(path)
    t2 = time.perf_counter()
    print(f"model      {ENCODING} (GPT-2), {len(tok)} ids")
    print(f"           {path}")
    print(f"           file ready in {(t1 - t0) * 1e3:.1f} ms, loaded in {(t2 - t1) * 1e3:.1f} ms")

    size = len(text.encode("utf-8"))
    t3 = time.perf_counter()
    ids = tok.encode_ordinary(text)
    first_seconds = time.perf_counter() - t3
    print(f"text       {source} ({size:,} bytes, {len(text):,} characters)")
    print(f"tokens     {len(ids):,} ({size / max(len(ids), 1):.2f} bytes per token)")
    first = ids[:16]
    print(f"first ids  {first}")
    print("as text    " + " | ".join(repr(tok.decode([i])) for i in first))

    decoded = tok.decode(ids)
    same = decoded == text
    print(f"round trip decode(encode(text)) == text: {'yes' if same else 'NO'}")

    # Repeats of one text find its words already merged; the first encode does not.
    seconds, runs = throughput(tok, text)
    print(f"speed      first encode {size / first_seconds / 1e6:.1f} MB/s; repeated {size / seconds / 1e6:.1f} MB/s, "
          f"{len(ids) / seconds / 1e6:.2f} M tokens/s (best of {runs} runs, one thread)")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
