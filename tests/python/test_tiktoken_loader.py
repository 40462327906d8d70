"""tokenizer.json files made from tiktoken rank files.

The oracle is tiktoken itself, built offline from the rank files in ../shared/tiktoken. The
generated files are checked twice: with the `tokenizers` library, which reads a tokenizer.json
independently of us, and with velkorin once its extension is built. The rank file is found
through the bundled copy, tiktoken's cache and a download, the last one from a real HTTP server
on the loopback interface.
"""

from __future__ import annotations

import hashlib
import http.server
import importlib.util
import json
import socket
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

ROOT = Path(__file__).resolve().parents[2]
SHARED = ROOT.parent / "shared"
RANK_DIR = SHARED / "tiktoken"
CORPUS = SHARED / "corpus"

tiktoken = pytest.importorskip("tiktoken")
tiktoken_load = pytest.importorskip("tiktoken.load")
tokenizers = pytest.importorskip("tokenizers")

pytestmark = pytest.mark.skipif(not RANK_DIR.is_dir(), reason="../shared/tiktoken is not present")


def _load_module():
    """velkorin._tiktoken, also before the extension (which the package imports) is built."""
    try:
        from velkorin import _tiktoken
    except ImportError:
        module_spec = importlib.util.spec_from_file_location(
            "velkorin_tiktoken_standalone", ROOT / "python" / "velkorin" / "_tiktoken.py"
        )
        _tiktoken = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(_tiktoken)
    return _tiktoken


tt = _load_module()

# The encodings as tiktoken defines them, written out here independently of the module.
GPT2_PATTERN = r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""
CL100K_PATTERN = (
    r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"""
    r"""| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"""
)
O200K_PATTERN = (
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?"""
    r"""|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?"""
    r"""|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+"""
)
ENCODINGS = {
    "r50k_base": (GPT2_PATTERN, {"<|endoftext|>": 50256}),
    "p50k_base": (GPT2_PATTERN, {"<|endoftext|>": 50256}),
    "cl100k_base": (
        CL100K_PATTERN,
        {
            "<|endoftext|>": 100257,
            "<|fim_prefix|>": 100258,
            "<|fim_middle|>": 100259,
            "<|fim_suffix|>": 100260,
            "<|endofprompt|>": 100276,
        },
    ),
    "o200k_base": (O200K_PATTERN, {"<|endoftext|>": 199999, "<|endofprompt|>": 200018}),
}
SHA256 = {
    "r50k_base": "306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930",
    "p50k_base": "94b5ca7dff4d00767bc256fdd1b27e5b17361d7b8a5f968547f9f23eb70d2069",
    "cl100k_base": "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7",
    "o200k_base": "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d",
}
NAMES = list(ENCODINGS)
PUBLIC_URL = "https://openaipublic.blob.core.windows.net/encodings/{}.tiktoken"
# A loopback port nothing listens on: a test that reached the download step by mistake fails
# at once instead of leaving the machine.
DEAD_URL_BASE = "http://127.0.0.1:9"


def tiktoken_cache_key(name: str) -> str:
    return hashlib.sha1(PUBLIC_URL.format(name).encode()).hexdigest()


def velkorin_tokenizer():
    """The velkorin Tokenizer class, or a skip while the extension is not built."""
    try:
        from velkorin import _core
    except ImportError:
        pytest.skip("velkorin._core is not built")
    import velkorin

    return getattr(velkorin, "Tokenizer", _core.Tokenizer)


def compiled(path):
    """A `tokenizers` encoder for a tokenizer.json (the 1.x API compiles it first)."""
    tok = tokenizers.Tokenizer.from_file(str(path))
    return tok if hasattr(tok, "encode") else tok.compile()


def reference_encoder(name: str):
    pattern, specials = ENCODINGS[name]
    ranks = tiktoken_load.load_tiktoken_bpe(str(RANK_DIR / f"{name}.tiktoken"))
    return tiktoken.Encoding(name, pat_str=pattern, mergeable_ranks=ranks, special_tokens=specials)


def corpus_texts() -> list[tuple[str, str]]:
    """(label, text): every UDHR language, the code, the CJK texts, the English prose whole and
    a sample of its paragraphs."""
    if not CORPUS.is_dir():
        return []
    texts = []
    for path in sorted((CORPUS / "udhr").glob("*.txt")):
        texts.append((f"udhr/{path.stem}", path.read_text(encoding="utf-8")))
    for sub in ("code", "cjk"):
        for path in sorted((CORPUS / sub).iterdir()):
            texts.append((f"{sub}/{path.name}", path.read_text(encoding="utf-8")))
    brown = (CORPUS / "english" / "brown.txt").read_text(encoding="utf-8")
    texts.append(("english/brown.txt", brown))
    paragraphs = [p for p in brown.split("\n\n") if p]
    for i in range(0, len(paragraphs), 50):
        texts.append((f"english/paragraph-{i}", paragraphs[i]))
    return texts


@pytest.fixture(scope="module", autouse=True)
def _loopback_only():
    """Name lookups other than the loopback interface fail, so nothing here leaves the machine."""
    real = socket.getaddrinfo

    def loopback_getaddrinfo(host, *args, **kwargs):
        if host not in ("127.0.0.1", "localhost", "::1"):
            raise OSError(f"test attempted a connection to {host!r}")
        return real(host, *args, **kwargs)

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(socket, "getaddrinfo", loopback_getaddrinfo)
        yield


@pytest.fixture(scope="module")
def tiktoken_cache(tmp_path_factory):
    """A tiktoken cache holding the four rank files under tiktoken's names for them."""
    directory = tmp_path_factory.mktemp("tiktoken-cache")
    for name in NAMES:
        (directory / tiktoken_cache_key(name)).write_bytes((RANK_DIR / f"{name}.tiktoken").read_bytes())
    return directory


@pytest.fixture(scope="module")
def generated(tmp_path_factory, tiktoken_cache):
    """The tokenizer.json made for each encoding, from the bundled file or tiktoken's cache."""
    out = tmp_path_factory.mktemp("velkorin-cache")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("TIKTOKEN_CACHE_DIR", str(tiktoken_cache))
        return {
            name: Path(tt._get_cached_tokenizer_path(name, url_base=DEAD_URL_BASE, cache_dir=out))
            for name in NAMES
        }


@pytest.fixture(scope="module")
def oracles(generated):
    return {name: compiled(path) for name, path in generated.items()}


@pytest.fixture(scope="module")
def references():
    return {name: reference_encoder(name) for name in NAMES}


# --- the generated file ---------------------------------------------------------------------


@pytest.mark.parametrize("name", NAMES)
def test_generated_file_shape(generated, name):
    doc = json.loads(generated[name].read_text(encoding="utf-8"))
    pattern, specials = ENCODINGS[name]
    ranks = tiktoken_load.load_tiktoken_bpe(str(RANK_DIR / f"{name}.tiktoken"))

    model = doc["model"]
    assert model["byte_fallback"] is False
    assert len(model["vocab"]) == len(ranks)
    assert sorted(model["vocab"].values()) == sorted(ranks.values())
    assert len(model["merges"]) == len(ranks) - 256
    assert {t["content"]: t["id"] for t in doc["added_tokens"]} == specials
    assert all(t["special"] and not t["normalized"] for t in doc["added_tokens"])

    split, byte_level = doc["pre_tokenizer"]["pretokenizers"]
    assert doc["pre_tokenizer"]["type"] == "Sequence"
    assert split["type"] == "Split" and split["behavior"] == "Isolated" and not split["invert"]
    assert byte_level == {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                          "use_regex": False}
    assert doc["decoder"]["type"] == "ByteLevel"
    if name in ("cl100k_base", "o200k_base"):
        assert split["pattern"]["Regex"] == pattern
    else:
        # The grouped form of the GPT-2 pattern, which the loader splits by hand.
        assert split["pattern"]["Regex"] == r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""


def test_vocabulary_is_written_in_the_byte_alphabet(generated):
    doc = json.loads(generated["r50k_base"].read_text(encoding="utf-8"))
    vocab = doc["model"]["vocab"]
    ranks = tiktoken_load.load_tiktoken_bpe(str(RANK_DIR / "r50k_base.tiktoken"))
    # Printable Latin-1 bytes stand for themselves; the other 68, in order, for U+0100 on.
    others = [b for b in range(256) if not (0x21 <= b <= 0x7E or 0xA1 <= b <= 0xAC or 0xAE <= b)]
    assert len(others) == 68
    for b in range(256):
        char = chr(0x100 + others.index(b)) if b in others else chr(b)
        assert vocab[char] == ranks[bytes([b])]
    assert vocab["\u0120the"] == ranks[b" the"]  # U+0120 is the space byte
    assert vocab["\u010a\u010a"] == ranks[b"\n\n"]
    assert vocab["\u0120\u00ef\u00bf\u00bd"] == ranks[" \ufffd".encode()]
    assert "\u0120 t" in doc["model"]["merges"][:10]


@pytest.mark.parametrize("name,published", [("cl100k_base", "gpt35turbo.json"), ("o200k_base", "gpt4o.json")])
def test_merges_equal_the_published_conversions(generated, name, published):
    path = SHARED / "tokenizers" / published
    if not path.is_file():
        pytest.skip(f"{path} is not present")
    theirs = json.loads(path.read_text(encoding="utf-8"))["model"]
    ours = json.loads(generated[name].read_text(encoding="utf-8"))["model"]
    as_strings = [m if isinstance(m, str) else " ".join(m) for m in theirs["merges"]]
    assert ours["merges"] == as_strings
    assert {k: v for k, v in theirs["vocab"].items() if k in ours["vocab"]} == ours["vocab"]


# --- ids against tiktoken ------------------------------------------------------------------


TEXTS = corpus_texts()


def _mismatches(encode, reference, texts):
    bad = []
    for label, text in texts:
        if encode(text) != reference.encode_ordinary(text):
            bad.append(label)
    return bad


@pytest.mark.skipif(not TEXTS, reason="../shared/corpus is not present")
@pytest.mark.parametrize("name", NAMES)
def test_tokenizers_library_gives_tiktoken_ids(oracles, references, name):
    oracle = oracles[name]
    bad = _mismatches(lambda t: oracle.encode(t, add_special_tokens=False).ids,
                      references[name], TEXTS)
    assert bad == [], f"{len(bad)} of {len(TEXTS)} texts differ, first {bad[:5]}"


@pytest.mark.skipif(not TEXTS, reason="../shared/corpus is not present")
@pytest.mark.parametrize("name", NAMES)
def test_velkorin_gives_tiktoken_ids(generated, references, name):
    tok = velkorin_tokenizer()(str(generated[name]))
    bad = _mismatches(tok.encode_ordinary, references[name], TEXTS)
    assert bad == [], f"{len(bad)} of {len(TEXTS)} texts differ, first {bad[:5]}"
    for label, text in TEXTS[::7]:
        assert tok.decode(tok.encode_ordinary(text)) == text, label


def test_tiktokens_own_encoders_agree(oracles, tiktoken_cache, monkeypatch):
    """tiktoken's registered encodings (their own split patterns), found offline in the cache,
    give the same ids as the generated files."""
    monkeypatch.setenv("TIKTOKEN_CACHE_DIR", str(tiktoken_cache))
    sample = [t for _, t in TEXTS[::9]] or ["Hello world, it's 2024!\n\n  x"]
    for name in NAMES:
        official = tiktoken.get_encoding(name)
        for text in sample:
            assert oracles[name].encode(text, add_special_tokens=False).ids == official.encode_ordinary(text)


# Random text mixing scripts, marks, digits, apostrophes, spaces and line breaks.
_alphabet = st.sampled_from(
    list("aZéß'’sStTdDlLmMvVrReE 0123456789\t\n\r.,!?-_/\\\"()[]{}<>@#$%^&*+=~`|")
    + ["\u00a0", "\u2003", "\u0301", "\u0308", "\u05d0", "\u0627", "\u0915", "\u093f",
       "\u4e2d", "\u3042", "\u30a2", "\uac00", "\u0410", "\u044f", "\u0130", "\u01c5",
       "\u02b0", "\u2160", "\u00bd", "\U0001f600", "\U0001f44d\U0001f3fd", "\u200d", "\ufeff"]
)
_texts = st.lists(
    st.one_of(_alphabet, st.text(min_size=1, max_size=6), st.sampled_from(["'s", "'LL", " 123456", "   \n", "\r\n"])),
    max_size=40,
).map("".join)


@pytest.mark.parametrize("name", ["r50k_base", "cl100k_base", "o200k_base"])
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(text=_texts)
def test_random_text_gives_tiktoken_ids(oracles, references, name, text):
    assert oracles[name].encode(text, add_special_tokens=False).ids == references[name].encode_ordinary(text)


# --- finding the rank file -----------------------------------------------------------------


class _RecordingServer:
    """A static file server on 127.0.0.1 that records the paths it was asked for."""

    def __init__(self, root: Path):
        requests: list[str] = []

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=str(root), **kwargs)

            def do_GET(self):
                requests.append(self.path)
                super().do_GET()

            def log_message(self, *args):
                pass

        self.requests = requests
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)


@pytest.fixture
def server(tmp_path):
    """Serves good/p50k_base.tiktoken (the real file) and bad/p50k_base.tiktoken (one byte off)."""
    root = tmp_path / "www"
    (root / "good").mkdir(parents=True)
    (root / "bad").mkdir()
    data = (RANK_DIR / "p50k_base.tiktoken").read_bytes()
    (root / "good" / "p50k_base.tiktoken").write_bytes(data)
    corrupted = bytearray(data)
    corrupted[len(corrupted) // 2] ^= 0x01
    (root / "bad" / "p50k_base.tiktoken").write_bytes(bytes(corrupted))
    srv = _RecordingServer(root)
    yield srv
    srv.close()


@pytest.fixture
def no_tiktoken_cache(tmp_path, monkeypatch):
    empty = tmp_path / "empty-tiktoken-cache"
    empty.mkdir()
    monkeypatch.setenv("TIKTOKEN_CACHE_DIR", str(empty))
    return empty


def _cache_contents(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.rglob("*")) if directory.exists() else []


def test_download_checks_the_hash_and_caches(server, no_tiktoken_cache, tmp_path):
    cache = tmp_path / "cache"
    path = tt._get_cached_tokenizer_path("p50k_base", url_base=server.base + "/good", cache_dir=cache)
    assert server.requests == ["/good/p50k_base.tiktoken"]
    assert Path(path).parent == cache and Path(path).name.startswith("p50k_base-")
    assert SHA256["p50k_base"][:16] in Path(path).name
    assert _cache_contents(cache) == [Path(path).name]  # no temporary file left behind
    text = "Hello  world!\n\tdef f(x): return x ** 2  # it's"
    assert compiled(path).encode(text, add_special_tokens=False).ids == \
        reference_encoder("p50k_base").encode_ordinary(text)

    again = tt._get_cached_tokenizer_path("p50k_base", url_base=server.base + "/good", cache_dir=cache)
    assert again == path and len(server.requests) == 1


def test_corrupted_download_is_refused_and_not_cached(server, no_tiktoken_cache, tmp_path):
    cache = tmp_path / "cache"
    with pytest.raises(ValueError, match="SHA-256") as info:
        tt._get_cached_tokenizer_path("p50k_base", url_base=server.base + "/bad", cache_dir=cache)
    assert SHA256["p50k_base"] in str(info.value) and "p50k_base" in str(info.value)
    assert server.requests == ["/bad/p50k_base.tiktoken"]
    assert _cache_contents(cache) == []
    # Refused again on the next call, not served from anywhere.
    with pytest.raises(ValueError, match="SHA-256"):
        tt._get_cached_tokenizer_path("p50k_base", url_base=server.base + "/bad", cache_dir=cache)
    assert len(server.requests) == 2 and _cache_contents(cache) == []


def test_missing_download_is_an_os_error(server, no_tiktoken_cache, tmp_path):
    with pytest.raises(OSError, match="cl100k_base.tiktoken"):
        tt._get_cached_tokenizer_path("cl100k_base", url_base=server.base + "/good", cache_dir=tmp_path / "c")
    assert server.requests == ["/good/cl100k_base.tiktoken"]
    assert _cache_contents(tmp_path / "c") == []


def test_tiktoken_cache_is_used_before_any_download(server, tiktoken_cache, monkeypatch, tmp_path):
    monkeypatch.setenv("TIKTOKEN_CACHE_DIR", str(tiktoken_cache))
    path = tt._get_cached_tokenizer_path("p50k_base", url_base=server.base + "/good", cache_dir=tmp_path)
    assert Path(path).is_file() and server.requests == []


def test_tiktoken_default_cache_is_in_the_temp_dir(server, monkeypatch, tmp_path):
    import tempfile

    monkeypatch.delenv("TIKTOKEN_CACHE_DIR", raising=False)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))
    cache = tmp_path / "tmp" / "data-gym-cache"
    cache.mkdir(parents=True)
    (cache / tiktoken_cache_key("p50k_base")).write_bytes((RANK_DIR / "p50k_base.tiktoken").read_bytes())
    path = tt._get_cached_tokenizer_path("p50k_base", url_base=server.base + "/good", cache_dir=tmp_path / "c")
    assert Path(path).is_file() and server.requests == []


def test_corrupted_tiktoken_cache_entry_is_passed_over(server, monkeypatch, tmp_path):
    bad_cache = tmp_path / "tiktoken-cache"
    bad_cache.mkdir()
    (bad_cache / tiktoken_cache_key("p50k_base")).write_bytes(b"IQ== 0\n")
    monkeypatch.setenv("TIKTOKEN_CACHE_DIR", str(bad_cache))
    with pytest.raises(OSError, match="wrong SHA-256"):  # nothing else to fall back on
        tt._get_cached_tokenizer_path("p50k_base", url_base=DEAD_URL_BASE, cache_dir=tmp_path / "c")
    path = tt._get_cached_tokenizer_path("p50k_base", url_base=server.base + "/good", cache_dir=tmp_path / "c")
    assert server.requests == ["/good/p50k_base.tiktoken"]
    assert len(json.loads(Path(path).read_text(encoding="utf-8"))["model"]["vocab"]) == 50280


def test_bundled_gpt2_needs_no_network(no_tiktoken_cache, tmp_path):
    cache = tmp_path / "c"
    for name in ("r50k_base", "gpt2"):
        path = tt._get_cached_tokenizer_path(name, url_base=DEAD_URL_BASE, cache_dir=cache)
        assert Path(path).name.startswith("r50k_base-")
    assert _cache_contents(cache) == [Path(path).name]
    bundled = ROOT / "python" / "velkorin" / "data" / "r50k_base.tiktoken"
    assert hashlib.sha256(bundled.read_bytes()).hexdigest() == SHA256["r50k_base"]


def test_public_entry_point_uses_the_user_cache(no_tiktoken_cache, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    returned = tt.get_cached_tokenizer_path("r50k_base")
    assert isinstance(returned, str)
    path = Path(returned)
    assert path.parent == tmp_path / "xdg" / "velkorin" and path.is_file()
    monkeypatch.delenv("XDG_CACHE_HOME")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    assert tt.default_cache_dir() == tmp_path / "home" / ".cache" / "velkorin"


def test_concurrent_first_use_writes_one_whole_file(no_tiktoken_cache, tmp_path):
    cache = tmp_path / "c"
    with ThreadPoolExecutor(4) as pool:
        paths = list(pool.map(
            lambda _: tt._get_cached_tokenizer_path("r50k_base", url_base=DEAD_URL_BASE, cache_dir=cache),
            range(4)))
    assert len(set(paths)) == 1
    assert _cache_contents(cache) == [Path(paths[0]).name]
    assert len(json.loads(Path(paths[0]).read_text(encoding="utf-8"))["model"]["merges"]) == 50000


@pytest.mark.parametrize("bad", ["cl100k", "gpt-4", "", "R50K_BASE", "p50k_edit"])
def test_unknown_names_are_refused(bad, tmp_path):
    with pytest.raises(ValueError, match="unknown tiktoken encoding"):
        tt._get_cached_tokenizer_path(bad, url_base=DEAD_URL_BASE, cache_dir=tmp_path)
    assert _cache_contents(tmp_path) == []


def test_from_tiktoken_loads_the_generated_file(no_tiktoken_cache, tmp_path, monkeypatch):
    cls = velkorin_tokenizer()
    if not hasattr(cls, "from_tiktoken"):
        pytest.skip("Tokenizer.from_tiktoken is not built yet")
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    tok = cls.from_tiktoken("r50k_base")
    text = "Hello world, it's a test."
    assert tok.encode_ordinary(text) == reference_encoder("r50k_base").encode_ordinary(text)
    assert str(tmp_path / "xdg" / "velkorin") in repr(tok)
