#!/usr/bin/env python3
"""Generate src/unicode/unicode_tables.cpp from the Unicode Character Database 15.0.0.

Reads Debian's unicode-data files (UnicodeData.txt for general categories,
PropList.txt for White_Space) and writes, for the sets Letter, Number, Mark,
Lower, Upper and PunctSymbol, one 65,536-bit BMP bitmap (1024 uint64 words) and
one sorted list of inclusive supplementary ranges each, plus the two 128-entry
ASCII class tables. The known check rows of the data are asserted before
anything is written, so a wrong input file cannot produce a plausible table.

Usage: tools/gen_unicode_tables.py [--ucd DIR] [--out FILE] [--check]
  --check  only compare the generated text with the committed file (exit 1 if
           it differs).
"""
import argparse
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_UCD = pathlib.Path("/usr/share/unicode")
DEFAULT_OUT = ROOT / "src" / "unicode" / "unicode_tables.cpp"

SETS = {
    # name in the C++ source: general categories
    "letter": {"Lu", "Ll", "Lt", "Lm", "Lo"},
    "number": {"Nd", "Nl", "No"},
    "mark": {"Mn", "Mc", "Me"},
    "lower": {"Ll"},
    "upper": {"Lu"},
    "punct_symbol": {"Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So"},
}

# The fixed White_Space list; the header tests it by comparisons,
# so the generator only proves that PropList.txt agrees with it.
SPACE = set(range(0x09, 0x0E)) | {0x20, 0x85, 0xA0, 0x1680} | set(range(0x2000, 0x200B)) | {
    0x2028, 0x2029, 0x202F, 0x205F, 0x3000}

# Titlecase letters (Lt): 31 code points, all in the BMP. The header tests them
# by comparisons (the cased word rules tell Lt from Lm/Lo); proven here.
TITLECASE = {0x01C5, 0x01C8, 0x01CB, 0x01F2, 0x1FBC, 0x1FCC, 0x1FFC} | set(range(0x1F88, 0x1F90)) | set(
    range(0x1F98, 0x1FA0)) | set(range(0x1FA8, 0x1FB0))

EXPECTED_RANGE_COUNTS = {"letter": 279, "number": 70, "mark": 120, "lower": 41, "upper": 41,
                         "punct_symbol": 135}


def read_categories(path):
    """Map every assigned code point to its general category, expanding First/Last pairs."""
    cats = {}
    first = None
    for line in path.read_text(encoding="utf-8").splitlines():
        if not line.strip():
            continue
        fields = line.split(";")
        cp = int(fields[0], 16)
        name, gc = fields[1], fields[2]
        if name.endswith(", First>"):
            first = (cp, gc)
            continue
        if name.endswith(", Last>"):
            assert first is not None and first[1] == gc, line
            for c in range(first[0], cp + 1):
                cats[c] = gc
            first = None
            continue
        cats[cp] = gc
    assert first is None, "unterminated First/Last range"
    return cats


def read_white_space(path):
    out = set()
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        cps, prop = (x.strip() for x in line.split(";"))
        if prop != "White_Space":
            continue
        if ".." in cps:
            a, b = (int(x, 16) for x in cps.split(".."))
            out.update(range(a, b + 1))
        else:
            out.add(int(cps, 16))
    return out


def ranges_of(members):
    """Sorted disjoint inclusive ranges of a set of supplementary code points."""
    out = []
    for c in sorted(members):
        if out and out[-1][1] + 1 == c:
            out[-1][1] = c
        else:
            out.append([c, c])
    return [tuple(r) for r in out]


def bitmap_of(members):
    words = [0] * 1024
    for c in members:
        if c < 0x10000:
            words[c >> 6] |= 1 << (c & 63)
    return words


def ascii_tables():
    basic, cased = [], []
    for c in range(128):
        ch = chr(c)
        if c in (0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20):
            b = k = "S"
        elif "0" <= ch <= "9":
            b = k = "N"
        elif "A" <= ch <= "Z":
            b, k = "L", "U"
        elif "a" <= ch <= "z":
            b, k = "L", "l"
        else:
            b = k = "O"
        basic.append(b)
        cased.append(k)
    return basic, cased


def check(members, supp):
    """Rows of the generated data that are known in advance."""
    for name, n in EXPECTED_RANGE_COUNTS.items():
        assert len(supp[name]) == n, (name, len(supp[name]), n)
    ascii_letters = set(range(0x41, 0x5B)) | set(range(0x61, 0x7B))
    assert {c for c in members["letter"] if 0x40 <= c <= 0xBF} == ascii_letters | {0xAA, 0xB5, 0xBA}
    assert {c for c in members["number"] if 0x80 <= c <= 0xBF} == {0xB2, 0xB3, 0xB9, 0xBC, 0xBD, 0xBE}
    assert supp["letter"][:3] == [(0x10000, 0x1000B), (0x1000D, 0x10026), (0x10028, 0x1003A)]
    assert supp["letter"][-2:] == [(0x30000, 0x3134A), (0x31350, 0x323AF)]
    assert supp["number"][0] == (0x10107, 0x10133) and supp["number"][-1] == (0x1FBF0, 0x1FBF9)
    assert supp["mark"][-1] == (0xE0100, 0xE01EF)
    assert supp["upper"][0] == (0x10400, 0x10427)
    assert supp["lower"][0] == (0x10428, 0x1044F)
    assert supp["punct_symbol"][0] == (0x10100, 0x10102)
    assert supp["punct_symbol"][-1] == (0x1FB94, 0x1FBCA)
    # Letter, Number and Mark are disjoint, and Space meets none of the tables.
    assert not (members["letter"] & members["number"] or members["letter"] & members["mark"]
                or members["number"] & members["mark"])
    for name in SETS:
        assert not (members[name] & SPACE), name


def render(members, supp):
    basic, cased = ascii_tables()
    out = []
    w = out.append
    w("// Generated by tools/gen_unicode_tables.py from the Unicode Character Database 15.0.0")
    w("// (UnicodeData.txt, PropList.txt). Do not edit; run the generator instead.")
    w('#include "unicode/unicode_tables.h"')
    w("")
    w("namespace velkorin::unicode_tables {")
    w("")
    for name in SETS:
        words = bitmap_of(members[name])
        w(f"alignas(64) const uint64_t {name}_bmp[1024] = {{")
        for i in range(0, 1024, 4):
            w("    " + " ".join(f"0x{x:016x}," for x in words[i:i + 4]))
        w("};")
        w("")
    for name in SETS:
        rs = supp[name]
        w(f"const CodeRange {name}_supp[{len(rs)}] = {{")
        for i in range(0, len(rs), 4):
            w("    " + " ".join(f"{{0x{a:05X}, 0x{b:05X}}}," for a, b in rs[i:i + 4]))
        w("};")
        w("")
    for tname, table in (("basic_ascii", basic), ("cased_ascii", cased)):
        w(f"const char {tname}[128] = {{")
        for i in range(0, 128, 16):
            w("    " + " ".join(f"'{x}'," for x in table[i:i + 16]))
        w("};")
        w("")
    w("}  // namespace velkorin::unicode_tables")
    return "\n".join(out) + "\n"


def render_header(supp):
    out = []
    w = out.append
    w("// Generated by tools/gen_unicode_tables.py; declares the tables of unicode_tables.cpp.")
    w("#pragma once")
    w("")
    w("#include <cstddef>")
    w("#include <cstdint>")
    w("")
    w("namespace velkorin::unicode_tables {")
    w("")
    w("struct CodeRange {")
    w("  uint32_t first;")
    w("  uint32_t last;")
    w("};")
    w("")
    for name in SETS:
        w(f"inline constexpr size_t {name}_supp_count = {len(supp[name])};")
    w("")
    for name in SETS:
        w(f"extern const uint64_t {name}_bmp[1024];")
    for name in SETS:
        w(f"extern const CodeRange {name}_supp[{name}_supp_count];")
    w("extern const char basic_ascii[128];")
    w("extern const char cased_ascii[128];")
    w("")
    w("}  // namespace velkorin::unicode_tables")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ucd", type=pathlib.Path, default=DEFAULT_UCD)
    ap.add_argument("--out", type=pathlib.Path, default=DEFAULT_OUT)
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()

    cats = read_categories(args.ucd / "UnicodeData.txt")
    white = read_white_space(args.ucd / "PropList.txt")
    assert white == SPACE, sorted(white ^ SPACE)
    titlecase = {c for c, gc in cats.items() if gc == "Lt"}
    assert titlecase == TITLECASE, sorted(titlecase ^ TITLECASE)

    members = {name: {c for c, gc in cats.items() if gc in gcs} for name, gcs in SETS.items()}
    supp = {name: ranges_of(c for c in m if c >= 0x10000) for name, m in members.items()}
    check(members, supp)

    files = {args.out: render(members, supp), args.out.with_suffix(".h"): render_header(supp)}
    if args.check:
        stale = [p for p, text in files.items() if not p.exists() or p.read_text() != text]
        for p in stale:
            print(f"{p} differs from the generator's output", file=sys.stderr)
        return 1 if stale else 0
    for p, text in files.items():
        p.write_text(text)
        print(f"wrote {p}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
