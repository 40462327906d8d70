"""Pipeline settings side by side with tokenizers: encode and decode of the
Brown corpus through variants of the shared files and the zoo's
character-level models. Ids and decoded texts are checked equal before
timing. Each figure is the best of five runs (the machine is shared), each
run on another 1 MB of the corpus, so that no cache of whole texts answers.

    PYTHONPATH=build/pkg .venv/bin/python bench/bench_pipeline_settings.py
"""

from __future__ import annotations

import copy
import json
import sys
import tempfile
import time
from pathlib import Path

import tokenizers

import velkorin

SHARED = Path(__file__).resolve().parents[2] / "shared"
MARKER = "\u2581"


def load(name: str) -> dict:
    for path in (SHARED / "tokenizers" / f"{name}.json", SHARED / "tokenizers" / "zoo" / f"{name}.json"):
        if path.exists():
            return json.loads(path.read_text(encoding="utf-8"))
    raise FileNotFoundError(name)


def variant(name: str, **sections) -> dict:
    doc = copy.deepcopy(load(name))
    doc.update(sections)
    return doc


CASES = {
    "llama2 (decode by its steps)": load("llama2"),
    "llama2, Metaspace split false": variant(
        "llama2",
        normalizer=None,
        pre_tokenizer={"type": "Metaspace", "replacement": MARKER, "prepend_scheme": "first", "split": False},
    ),
    "gptneox, ByteLevel prefix space": variant(
        "gptneox",
        normalizer=None,
        pre_tokenizer={"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
    ),
    "tigrinya (character-level, Whitespace)": load("tigrinya"),
    "afaan-bpe (NFD, Lowercase, StripAccents)": load("afaan-bpe"),
    "pgn (NFD, Split regex, fused unknowns)": load("pgn"),
}


def best_rate(fn, inputs, sizes) -> float:
    """MB/s of the fastest of fn(x) over the inputs."""
    rates = []
    for x, mb in zip(inputs, sizes):
        t = time.perf_counter()
        fn(x)
        rates.append(mb / (time.perf_counter() - t))
    return max(rates)


def main() -> int:
    brown = (SHARED / "corpus" / "english" / "brown.txt").read_text(encoding="utf-8")
    texts = [brown[i * 1_000_000 : (i + 1) * 1_000_000] for i in range(5)]
    sizes = [len(t.encode("utf-8")) / 1e6 for t in texts]
    print(f"{'model / setting':44} {'encode MB/s':>24} {'decode MB/s':>24}")
    print(f"{'':44} {'velkorin':>11} {'tokenizers':>12} {'velkorin':>11} {'tokenizers':>12}")
    with tempfile.TemporaryDirectory() as tmp:
        for label, doc in CASES.items():
            path = Path(tmp) / "tokenizer.json"
            path.write_text(json.dumps(doc, ensure_ascii=False), encoding="utf-8")
            ours = velkorin.Tokenizer(str(path))
            ref = tokenizers.Tokenizer.from_file(str(path))
            ref = ref.compile() if hasattr(ref, "compile") else ref
            id_lists = [ours.encode_ordinary(t) for t in texts]
            for t, ids in zip(texts, id_lists):
                if ids != ref.encode(t, add_special_tokens=False).ids:
                    print(f"{label}: ids differ", file=sys.stderr)
                    return 1
                if ours.decode(ids) != ref.decode(ids, skip_special_tokens=False):
                    print(f"{label}: decoded texts differ", file=sys.stderr)
                    return 1
            e_ours = best_rate(ours.encode_ordinary, texts, sizes)
            e_ref = best_rate(lambda t: ref.encode(t, add_special_tokens=False), texts, sizes)
            d_ours = best_rate(ours.decode, id_lists, sizes)
            d_ref = best_rate(lambda ids: ref.decode(ids, skip_special_tokens=False), id_lists, sizes)
            print(f"{label:44} {e_ours:11.1f} {e_ref:12.1f} {d_ours:11.1f} {d_ref:12.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
