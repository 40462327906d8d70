"""Expected figures of the model each real tokenizer.json loads into, worked out
with Python's json module and nothing of velkorin, for the C++ loader tests.

    python3 tools/expected_model_figures.py [TOKENIZERS_DIR] > tests/cpp/data/expected_models.txt

One line per file: its name, then key=value pairs. Checksums are FNV-1a 64 over
little-endian words, so the C++ side can recompute them from the model:
  decode_fnv   over every id in order: its byte length (u32) then its bytes
  merges_fnv   over every kept merge in rank order: left, right, merged (u32 each)
  bytes_fnv    over the 256 initial byte tokens (i32, -1 for none)
  ascii_fnv    over the 128 ASCII character tokens (i32, -1 for none)
"""

import json
import pathlib
import re
import struct
import sys

NAMES = ["llama3", "gpt35turbo", "gpt4o", "qwen3", "deepseek_v3", "llama2", "gemma3"]
NO_TOKEN = -1


def fnv1a(data: bytes, h: int = 0xCBF29CE484222325) -> int:
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def byte_alphabet() -> dict:
    """Character -> byte of the GPT-2 byte-to-character table."""
    printable = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    char_to_byte = {chr(b): b for b in printable}
    n = 0
    for b in range(256):
        if b not in printable:
            char_to_byte[chr(0x100 + n)] = b
            n += 1
    return char_to_byte


ALPHABET = byte_alphabet()
BYTE_TOKEN = re.compile(r"<0x(?:([0-9a-fA-F]{2})|\+([0-9a-fA-F]))>")


def key_bytes(key: str, byte_fallback: bool) -> bytes:
    if byte_fallback:
        m = BYTE_TOKEN.fullmatch(key)
        if m:
            return bytes([int(m.group(1) or m.group(2), 16)])
        return key.replace("\u2581", " ").encode()
    return b"".join(bytes([ALPHABET[c]]) if c in ALPHABET else c.encode() for c in key)


def is_integer(v) -> bool:
    return type(v) is int and 0 <= v < 2**64


def figures(doc: dict) -> dict:
    model = doc["model"]
    byte_fallback = model.get("byte_fallback") is True
    vocab = model["vocab"]
    ids = {key: (v if is_integer(v) else 0) for key, v in vocab.items()}
    n_vocab = max(ids.values(), default=0) + 1
    added = [t for t in (doc.get("added_tokens") or []) if isinstance(t, dict) and is_integer(t.get("id"))]
    for t in added:
        n_vocab = max(n_vocab, t["id"] + 1)

    token = [b""] * n_vocab
    marked = [False] * n_vocab
    ascii_table = [NO_TOKEN] * 128
    char_map = {}
    for key, i in ids.items():
        token[i] = key_bytes(key, byte_fallback)
        if len(key) == 1:
            if byte_fallback:
                if ord(key) < 128:
                    ascii_table[ord(key)] = i
                else:
                    char_map[ord(key)] = i
            elif key in ALPHABET:
                marked[i] = True
    for t in added:
        if isinstance(t.get("content"), str) and token[t["id"]] == b"":
            token[t["id"]] = t["content"].encode()

    byte_table = [NO_TOKEN] * 256
    for i in range(n_vocab):
        if len(token[i]) == 1:
            b = token[i][0]
            if byte_table[b] == NO_TOKEN or (marked[i] and not marked[byte_table[b]]):
                byte_table[b] = i

    merges = []
    for entry in model.get("merges") or []:
        if isinstance(entry, str):
            if " " not in entry:
                continue
            left, right = entry.split(" ", 1)
        elif isinstance(entry, list) and len(entry) >= 2 and all(isinstance(x, str) for x in entry[:2]):
            left, right = entry[0], entry[1]
        else:
            continue
        if left in ids and right in ids and left + right in ids:
            merges.append((ids[left], ids[right], ids[left + right]))

    # Every produced id must be produced only below its first use.
    highest_producer = {}
    lowest_user = {}
    for r, (a, b, m) in enumerate(merges):
        highest_producer[m] = r
        lowest_user.setdefault(a, r)
        lowest_user.setdefault(b, r)
    monotonic = all(t not in lowest_user or lowest_user[t] > p for t, p in highest_producer.items())

    decode = bytearray()
    for t in token:
        decode += struct.pack("<I", len(t)) + t
    out = {
        "n_vocab": n_vocab,
        "merges": len(merges),
        "monotonic": int(monotonic),
        "byte_fallback": int(byte_fallback),
        "vocab_map": int(model.get("ignore_merges") is True),
        "vocab_map_size": len({t for t in token if t}) if model.get("ignore_merges") is True else 0,
        "blob_size": sum(len(t) for t in token),
        "decode_fnv": "%016x" % fnv1a(bytes(decode)),
        "merges_fnv": "%016x" % fnv1a(b"".join(struct.pack("<III", *m) for m in merges)),
        "bytes_fnv": "%016x" % fnv1a(b"".join(struct.pack("<i", v) for v in byte_table)),
        "byte_tokens": sum(v != NO_TOKEN for v in byte_table),
        "ascii_fnv": "%016x" % fnv1a(b"".join(struct.pack("<i", v) for v in ascii_table)),
        "char_map_size": len(char_map),
    }
    return out


def main() -> None:
    here = pathlib.Path(__file__).resolve().parent
    directory = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here.parent.parent / "shared" / "tokenizers"
    for name in NAMES:
        with open(directory / f"{name}.json", encoding="utf-8") as f:
            doc = json.load(f)
        print(name, " ".join(f"{k}={v}" for k, v in figures(doc).items()))


if __name__ == "__main__":
    main()
