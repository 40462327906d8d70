#!/usr/bin/env python3
"""Generate src/unicode/unicode_tables.cpp from the Unicode Character Database 16.0.0.

Unicode 16.0.0 is the version whose classes the tokenizers library (since
0.21.2, and 1.x) and tiktoken use: probed with every code point assigned in
15.1, 16.0 and 17.0 through \p{..} split patterns, both match 16.0 exactly.
Splitting must cut new characters as they do, so the tables follow them, not
the platform.

The data comes from the PyPI package unicodedataplus, pinned to the release
built from UCD 16.0.0 (the `unicode` extra of pyproject.toml; `make
unicode-tables` installs it and runs this script). It gives the general category
of every code point (UnicodeData.txt) and the Sentence_Break property, from
which White_Space is read: UAX #29 defines Sp as White_Space other than Sep, CR
and LF, so White_Space is exactly Sp, Sep, CR and LF together.

Writes, for the sets Letter, Number, Mark, Lower, Upper, PunctSymbol, Word,
the accents StripAccents drops and the characters Lowercase maps, one
65,536-bit BMP bitmap (1024 uint64 words) and one sorted list of inclusive
supplementary ranges each, the full lowercase mappings (see CASE_VERSION),
plus the two 128-entry ASCII class tables. The known
check rows of the data are asserted before anything is written, so data of
another version cannot produce a plausible table.

The same data also gives the normalization data ICU's normalizer runs on:
the canonical combining classes and the canonical and compatibility mappings
are written in the input syntax of ICU's gennorm2, built into nfc.nrm and
nfkc.nrm, packed by icupkg into one ICU data package (both tools come with
Debian's icu-devtools, needed only here), and embedded as bytes in
src/unicode/normalization_data.cpp. The ICU the build links (72) carries
Unicode 15.0 and would leave the characters of 16.0 unnormalized.

Usage: tools/gen_unicode_tables.py [--out FILE] [--check]
  --check  only compare the generated text with the committed files (exit 1 if
           they differ).
"""
import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile

UNICODE_VERSION = "16.0.0"
DATA_PACKAGE = "unicodedataplus==16.0.0.post1"

# The Lowercase normalizer of tokenizers maps each character by the case data
# of the Rust standard library it was built with, which is Unicode 18.0.0
# (probed on every code point: U+A7DD and the capitals of Latin Extended-G
# are lowercased, which 17.0 leaves alone): its full lowercase
# mappings come from unicodedata2, versioned by Unicode release, whose module
# exports the full lowercase mapping of the interpreter's own str.lower.
CASE_VERSION = "18.0.0"
CASE_PACKAGE = "unicodedata2==18.0.0"

# The StripAccents normalizer of tokenizers drops the marks (general category
# M) of Unicode 9.0.0, the data of the normalization crate it uses. They are
# read here as the marks of 16.0 assigned by 9.0, with the general categories
# that changed since: U+1CF2 and U+1CF3 (Vedic signs, Mc in 9.0, Lo from
# 10.0) are marks then, U+111C9 (Sharada sandhi mark, Po in 9.0) is not.
ACCENT_RELEASE = (9, 0)
ACCENTS_SINCE_UNMARKED = {0x1CF2, 0x1CF3}
ACCENTS_SINCE_MARKED = {0x111C9}

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_OUT = ROOT / "src" / "unicode" / "unicode_tables.cpp"

SETS = {
    # name in the C++ source: general categories
    "letter": {"Lu", "Ll", "Lt", "Lm", "Lo"},
    "number": {"Nd", "Nl", "No"},
    "mark": {"Mn", "Mc", "Me"},
    "lower": {"Ll"},
    "upper": {"Lu"},
    "punct_symbol": {"Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So"},
    # The word characters of the Whitespace pre-tokenizer, a bracketed \w:
    # Alphabetic (letters, letter numbers, Other_Alphabetic), marks, decimal
    # digits and connector punctuation; WORD_SYMBOLS adds the rest.
    "word": {"Lu", "Ll", "Lt", "Lm", "Lo", "Nl", "Nd", "Mn", "Mc", "Me", "Pc"},
}

# The Other_Alphabetic characters that are neither marks nor letters: the
# circled, parenthesized and squared Latin letters (So). The data package has
# no Alphabetic property; the C++ tests hold the word set against PCRE2's
# \p{Alphabetic} on every code point.
WORD_SYMBOLS = set(range(0x24B6, 0x24EA)) | set(range(0x1F130, 0x1F14A)) | set(range(0x1F150, 0x1F16A)) | set(
    range(0x1F170, 0x1F18A))

# The fixed White_Space list; the header tests it by comparisons,
# so the generator only proves that the data agrees with it.
SPACE = set(range(0x09, 0x0E)) | {0x20, 0x85, 0xA0, 0x1680} | set(range(0x2000, 0x200B)) | {
    0x2028, 0x2029, 0x202F, 0x205F, 0x3000}

# Titlecase letters (Lt): 31 code points, all in the BMP. The header tests them
# by comparisons (the cased word rules tell Lt from Lm/Lo); proven here.
TITLECASE = {0x01C5, 0x01C8, 0x01CB, 0x01F2, 0x1FBC, 0x1FCC, 0x1FFC} | set(range(0x1F88, 0x1F90)) | set(
    range(0x1F98, 0x1FA0)) | set(range(0x1FA8, 0x1FB0))

EXPECTED_RANGE_COUNTS = {"letter": 297, "number": 77, "mark": 131, "lower": 42, "upper": 42,
                         "punct_symbol": 144, "word": 368, "accent": 68, "lowercased": 28}


def unicode_data():
    """The pinned data package, refusing any other Unicode version."""
    try:
        import unicodedataplus
    except ImportError:
        sys.exit(f"the Unicode data package is missing: pip install {DATA_PACKAGE}")
    if unicodedataplus.unidata_version != UNICODE_VERSION:
        sys.exit(f"unicodedataplus has Unicode {unicodedataplus.unidata_version}, not {UNICODE_VERSION}: "
                 f"pip install {DATA_PACKAGE}")
    return unicodedataplus


def read_lowercase():
    """{code point: its full lowercase mapping} for every code point that has one."""
    import ctypes

    try:
        import unicodedata2
    except ImportError:
        sys.exit(f"the case data package is missing: pip install {CASE_PACKAGE}")
    if unicodedata2.unidata_version != CASE_VERSION:
        sys.exit(f"unicodedata2 has Unicode {unicodedata2.unidata_version}, not {CASE_VERSION}: pip install {CASE_PACKAGE}")
    to_lower = ctypes.CDLL(unicodedata2.__file__)._PyUnicode2_ToLowerFull
    to_lower.restype = ctypes.c_int
    to_lower.argtypes = [ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32)]
    buf = (ctypes.c_uint32 * 3)()
    out = {}
    for c in range(0x110000):
        if 0xD800 <= c <= 0xDFFF:
            continue
        mapped = tuple(buf[i] for i in range(to_lower(c, buf)))
        if mapped != (c,):
            out[c] = mapped
    return out


def check_lowercase(lower):
    """Rows known in advance: the one two-character mapping, the pairs new in
    16.0, 17.0 and 18.0, and none of them for ASCII but A-Z."""
    assert len(lower) == 1508, len(lower)
    assert [c for c, m in lower.items() if len(m) != 1] == [0x130] and lower[0x130] == (0x69, 0x307)
    assert {c for c in lower if c < 0x80} == set(range(0x41, 0x5B))
    assert lower[0x1C89] == (0x1C8A,) and lower[0xA7CB] == (0x264,) and lower[0x10D50] == (0x10D70,)
    assert lower[0x16EA0] == (0x16EBB,) and 0x16EB9 not in lower
    assert lower[0xA7DD] == (0x277,) and lower[0x1DF40] == (0x1DF41,)


def read_accents(ucd, cats):
    def release(c):
        return tuple(int(x) for x in ucd.age(chr(c)).split("."))
    marks = {c for c, gc in cats.items() if gc in ("Mn", "Mc", "Me") and release(c) <= ACCENT_RELEASE}
    assert all(cats[c] == "Lo" and release(c) <= ACCENT_RELEASE for c in ACCENTS_SINCE_UNMARKED)
    assert ACCENTS_SINCE_MARKED <= marks
    accents = (marks | ACCENTS_SINCE_UNMARKED) - ACCENTS_SINCE_MARKED
    assert len(accents) == 2097, len(accents)
    return accents


def read_categories(ucd):
    """Map every assigned code point to its general category (surrogates are Cs, never text)."""
    cats = {}
    for c in range(0x110000):
        gc = ucd.category(chr(c))
        if gc != "Cn":
            cats[c] = gc
    return cats


# Releases whose new characters an engine with Unicode 14.0 data (PCRE2 10.42)
# does not know; listed so that its classes can be widened to ours.
RECENT_RELEASES = ("15.0", "15.1", "16.0")


def read_recent_assignments(ucd, cats):
    """Inclusive ranges (first, last, category, release) of the code points
    assigned in RECENT_RELEASES, each range of one category and one release."""
    out = []
    for c in sorted(cats):
        age = ucd.age(chr(c))
        if age not in RECENT_RELEASES:
            continue
        key = (cats[c], age)
        if out and out[-1][1] + 1 == c and tuple(out[-1][2:]) == key:
            out[-1][1] = c
        else:
            out.append([c, c, *key])
    return [tuple(r) for r in out]


def read_white_space(ucd):
    return {c for c in range(0x110000) if ucd.sentence_break(chr(c)) in ("Sp", "Sep", "CR", "LF")}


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
    assert {c for c in members["word"] if c < 0x80} == ascii_letters | set(range(0x30, 0x3A)) | {0x5F}
    assert supp["letter"][:3] == [(0x10000, 0x1000B), (0x1000D, 0x10026), (0x10028, 0x1003A)]
    assert supp["letter"][-2:] == [(0x30000, 0x3134A), (0x31350, 0x323AF)]
    assert supp["number"][0] == (0x10107, 0x10133) and supp["number"][-1] == (0x1FBF0, 0x1FBF9)
    assert supp["mark"][-1] == (0xE0100, 0xE01EF)
    assert supp["upper"][0] == (0x10400, 0x10427)
    assert supp["lower"][0] == (0x10428, 0x1044F)
    assert supp["punct_symbol"][0] == (0x10100, 0x10102)
    # Rows that tell 16.0 from its neighbours: CJK extension I (15.1), the
    # Cyrillic TJE pair, Garay and outlined digits and the legacy-computing
    # symbols up to U+1FBEF (16.0), and nothing of extension J (17.0).
    assert (0x2EBF0, 0x2EE5D) in supp["letter"]
    assert 0x1C89 in members["upper"] and 0x1C8A in members["lower"]
    assert (0x10D40, 0x10D49) in supp["number"] and (0x1CCF0, 0x1CCF9) in supp["number"]
    assert supp["punct_symbol"][-1] == (0x1FB94, 0x1FBEF)
    assert 0x323B0 not in members["letter"]
    # Letter, Number and Mark are disjoint, and Space meets none of the tables.
    assert not (members["letter"] & members["number"] or members["letter"] & members["mark"]
                or members["number"] & members["mark"])
    for name in SETS:
        assert not (members[name] & SPACE), name


def check_recent(recent, cats):
    """The counts of new characters per release, and the two the tests use."""
    per_release = {}
    for a, b, _, age in recent:
        per_release[age] = per_release.get(age, 0) + b - a + 1
    assert per_release == {"15.0": 4489, "15.1": 627, "16.0": 5185}, per_release
    assert (0x2EBF0, 0x2EE5D, "Lo", "15.1") in recent
    assert any(a <= 0x1C89 <= b and gc == "Lu" and age == "16.0" for a, b, gc, age in recent)


# The ICU data package the normalizers are loaded from (its items are
# NORMALIZATION_PACKAGE/nfc.nrm and NORMALIZATION_PACKAGE/nfkc.nrm).
NORMALIZATION_PACKAGE = "velkorin_norm16"


def normalization_sources(ucd, pairs):
    """nfc.txt and nfkc.txt in gennorm2's syntax: combining classes, canonical
    mappings (= when the pair composes back, > when it does not), and the
    compatibility mappings, with the canonical pairs whose first character has
    a compatibility mapping made one-way for NFKC. The starter pairs are
    one-way too: ICU 72 would compose them wrongly (U+16129 U+0307 into
    U+0226), so it leaves them decomposed and the stage composes them."""
    one_way = {c for _, _, c in pairs}
    nfc, nfkc = [f"* Unicode {UNICODE_VERSION}"], []
    for c in range(0x110000):
        if 0xD800 <= c <= 0xDFFF:
            continue
        ch = chr(c)
        cc = ucd.combining(ch)
        if cc:
            nfc.append(f"{c:04X}:{cc}")
        d = ucd.decomposition(ch)
        if not d:
            continue
        if d.startswith("<"):
            nfkc.append(f"{c:04X}>" + " ".join(d.split()[1:]))
            continue
        round_trip = ucd.normalize("NFC", ch) == ch and c not in one_way
        nfc.append(f"{c:04X}{'=' if round_trip else '>'}{d}")
        first = chr(int(d.split()[0], 16))
        if round_trip and ucd.normalize("NFKD", first) != ucd.normalize("NFD", first):
            nfkc.append(f"{c:04X}>{d}")
    return "\n".join(nfc) + "\n", "\n".join(nfkc) + "\n"


def normalization_package(ucd, pairs):
    """The bytes of the ICU data package holding nfc.nrm and nfkc.nrm."""
    for tool in ("gennorm2", "icupkg"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: apt-get install icu-devtools")
    nfc, nfkc = normalization_sources(ucd, pairs)
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        (d / "nfc.txt").write_text(nfc)
        (d / "nfkc.txt").write_text(nfkc)
        run = lambda *cmd: subprocess.run(cmd, cwd=d, check=True, capture_output=True)  # noqa: E731
        run("gennorm2", "-u", UNICODE_VERSION, "-o", "nfc.nrm", "nfc.txt")
        run("gennorm2", "-u", UNICODE_VERSION, "-o", "nfkc.nrm", "nfc.txt", "nfkc.txt")
        (d / "items.txt").write_text("nfc.nrm\nnfkc.nrm\n")
        run("icupkg", "-tl", "-s", ".", "-a", "items.txt", "new", f"{NORMALIZATION_PACKAGE}.dat")
        return (d / f"{NORMALIZATION_PACKAGE}.dat").read_bytes()


def starter_compositions(ucd):
    """(first, second, composite) for the canonical compositions of two
    starters that Unicode 16.0 added (Tulu-Tigalari, Gurung Khema, Kirat Rai
    vowel signs). Some of their characters combine both with the character
    before and with the one after, which ICU 72's composition cannot
    represent; the normalization stage composes these pairs itself."""
    out = []
    for c in range(0x110000):
        ch = chr(c)
        d = ucd.decomposition(ch)
        if not d or d.startswith("<") or ucd.age(ch) != UNICODE_VERSION.rsplit(".", 1)[0]:
            continue
        parts = [int(x, 16) for x in d.split()]
        if len(parts) == 2 and ucd.normalize("NFC", ch) == ch and not any(ucd.combining(chr(x)) for x in parts):
            out.append((parts[0], parts[1], c))
    assert len(out) == 18 and (0x1611E, 0x1611E, 0x16121) in out, out
    return sorted(out)


def render_normalization(data, pairs):
    out = []
    w = out.append
    w(f"// Generated by tools/gen_unicode_tables.py from the Unicode Character Database {UNICODE_VERSION}")
    w(f"// ({DATA_PACKAGE}) with ICU's gennorm2 and icupkg. Do not edit; run the generator instead.")
    w('#include "unicode/normalization_data.h"')
    w("")
    w("namespace velkorin::unicode_tables {")
    w("")
    w(f"const StarterComposition starter_compositions[{len(pairs)}] = {{")
    for a, b, c in pairs:
        w(f"    {{0x{a:05X}, 0x{b:05X}, 0x{c:05X}}},")
    w("};")
    w("")
    w(f"alignas(16) const unsigned char normalization_package[{len(data)}] = {{")
    for i in range(0, len(data), 20):
        w("    " + "".join(f"{b},".ljust(4) for b in data[i:i + 20]).rstrip())
    w("};")
    w("")
    w("}  // namespace velkorin::unicode_tables")
    return "\n".join(out) + "\n"


def render_normalization_header(data, pairs):
    out = []
    w = out.append
    w("// Generated by tools/gen_unicode_tables.py; declares the data of normalization_data.cpp.")
    w("#pragma once")
    w("")
    w("#include <cstddef>")
    w("#include <cstdint>")
    w("")
    w("namespace velkorin::unicode_tables {")
    w("")
    w("// The canonical compositions of two starters added in Unicode 16.0, by first")
    w("// and second character. Some of their characters combine both with the one")
    w("// before and with the one after, which ICU 72's composition cannot represent:")
    w("// the package maps them one way, and the normalization stage composes them.")
    w("struct StarterComposition {")
    w("  uint32_t first;")
    w("  uint32_t second;")
    w("  uint32_t composite;")
    w("};")
    w(f"inline constexpr size_t starter_composition_count = {len(pairs)};")
    w("extern const StarterComposition starter_compositions[starter_composition_count];")
    w("")
    w(f"// An ICU data package with the normalization data of Unicode {UNICODE_VERSION}: items")
    w('// "nfc" (NFC and NFD) and "nfkc" (NFKC and NFKD), for icu::Normalizer2::getInstance.')
    w(f'inline constexpr char normalization_package_name[] = "{NORMALIZATION_PACKAGE}";')
    w(f"inline constexpr size_t normalization_package_size = {len(data)};")
    w("extern const unsigned char normalization_package[normalization_package_size];")
    w("")
    w("}  // namespace velkorin::unicode_tables")
    return "\n".join(out) + "\n"


def render(members, supp, recent, lower):
    basic, cased = ascii_tables()
    out = []
    w = out.append
    w(f"// Generated by tools/gen_unicode_tables.py from the Unicode Character Database {UNICODE_VERSION}")
    w(f"// ({DATA_PACKAGE}). Do not edit; run the generator instead.")
    w('#include "unicode/unicode_tables.h"')
    w("")
    w("namespace velkorin::unicode_tables {")
    w("")
    for name in members:
        words = bitmap_of(members[name])
        w(f"alignas(64) const uint64_t {name}_bmp[1024] = {{")
        for i in range(0, 1024, 4):
            w("    " + " ".join(f"0x{x:016x}," for x in words[i:i + 4]))
        w("};")
        w("")
    for name in supp:
        rs = supp[name]
        w(f"const CodeRange {name}_supp[{len(rs)}] = {{")
        for i in range(0, len(rs), 4):
            w("    " + " ".join(f"{{0x{a:05X}, 0x{b:05X}}}," for a, b in rs[i:i + 4]))
        w("};")
        w("")
    w(f"const AssignedRange recent_assignments[{len(recent)}] = {{")
    for a, b, gc, age in recent:
        major, minor = age.split(".")
        w(f'    {{0x{a:05X}, 0x{b:05X}, "{gc}", {major}, {minor}}},')
    w("};")
    w("")
    w(f"const LowercaseMapping lowercase_mappings[{len(lower)}] = {{")
    for c in sorted(lower):
        m = lower[c] + (0,) * (2 - len(lower[c]))
        w(f"    {{0x{c:05X}, {{0x{m[0]:05X}, 0x{m[1]:05X}}}}},")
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


def render_header(supp, recent, lower):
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
    w("// The Unicode release the tables were generated from.")
    w(f'inline constexpr char unicode_version[] = "{UNICODE_VERSION}";')
    w("")
    w("struct CodeRange {")
    w("  uint32_t first;")
    w("  uint32_t last;")
    w("};")
    w("")
    for name in supp:
        w(f"inline constexpr size_t {name}_supp_count = {len(supp[name])};")
    w("")
    w("// Code points assigned in Unicode 15.0, 15.1 and 16.0, by general category and")
    w("// release: what a regular-expression engine with older data does not know.")
    w("struct AssignedRange {")
    w("  uint32_t first;")
    w("  uint32_t last;")
    w("  char category[3];  // two letters, such as \"Lu\"")
    w("  uint8_t major;")
    w("  uint8_t minor;")
    w("};")
    w(f"inline constexpr size_t recent_assignment_count = {len(recent)};")
    w("")
    w(f"// Full lowercase mappings of Unicode {CASE_VERSION} ({CASE_PACKAGE}), by code point:")
    w("// one or two code points (the second 0 when there is one).")
    w("struct LowercaseMapping {")
    w("  uint32_t from;")
    w("  uint32_t to[2];")
    w("};")
    w(f"inline constexpr size_t lowercase_mapping_count = {len(lower)};")
    w("")
    for name in supp:
        w(f"extern const uint64_t {name}_bmp[1024];")
    for name in supp:
        w(f"extern const CodeRange {name}_supp[{name}_supp_count];")
    w("extern const AssignedRange recent_assignments[recent_assignment_count];")
    w("extern const LowercaseMapping lowercase_mappings[lowercase_mapping_count];")
    w("extern const char basic_ascii[128];")
    w("extern const char cased_ascii[128];")
    w("")
    w("}  // namespace velkorin::unicode_tables")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", type=pathlib.Path, default=DEFAULT_OUT)
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()

    ucd = unicode_data()
    cats = read_categories(ucd)
    white = read_white_space(ucd)
    assert white == SPACE, sorted(white ^ SPACE)
    # The same list read a second way: the space separators and the six controls.
    separators = {c for c, gc in cats.items() if gc in ("Zs", "Zl", "Zp")}
    assert separators | set(range(0x09, 0x0E)) | {0x85} == SPACE
    titlecase = {c for c, gc in cats.items() if gc == "Lt"}
    assert titlecase == TITLECASE, sorted(titlecase ^ TITLECASE)

    members = {name: {c for c, gc in cats.items() if gc in gcs} for name, gcs in SETS.items()}
    assert all(cats.get(c) == "So" for c in WORD_SYMBOLS)
    members["word"] |= WORD_SYMBOLS
    # What the StripAccents normalizer drops, and what Lowercase maps.
    members["accent"] = read_accents(ucd, cats)
    lower = read_lowercase()
    check_lowercase(lower)
    members["lowercased"] = set(lower)
    supp = {name: ranges_of(c for c in m if c >= 0x10000) for name, m in members.items()}
    check(members, supp)

    recent = read_recent_assignments(ucd, cats)
    check_recent(recent, cats)
    pairs = starter_compositions(ucd)
    norm = normalization_package(ucd, pairs)
    norm_out = args.out.with_name("normalization_data.cpp")
    files = {args.out: render(members, supp, recent, lower), args.out.with_suffix(".h"): render_header(supp, recent, lower),
             norm_out: render_normalization(norm, pairs),
             norm_out.with_suffix(".h"): render_normalization_header(norm, pairs)}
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
