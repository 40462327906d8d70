"""from_pretrained, from_tiktoken and pickling of a Tokenizer.

The hub is a stand-in huggingface_hub module put in sys.modules that records
its calls (there is no network here); velkorin._tiktoken's function is
replaced the same way where a test needs its answer under control."""

from __future__ import annotations

import multiprocessing
import os
import pickle
import sys
import types

import pytest

import velkorin
from velkorin import Tokenizer, _tiktoken
from conftest import byte_level_document

HUB_MISSING = "from_pretrained requires huggingface_hub (pip install huggingface_hub)"
MERGES = [(b"h", b"e"), (b"l", b"l"), (b"he", b"ll"), (b"hell", b"o")]
TEXT = "hello world, hello again"


@pytest.fixture
def model_path(write_tokenizer_json):
    return write_tokenizer_json(byte_level_document(MERGES))


@pytest.fixture
def hub(monkeypatch, model_path):
    """A stand-in hub: records (args, kwargs) and answers model_path, or what answer is set to."""
    module = types.ModuleType("huggingface_hub")
    module.calls = []
    module.answer = model_path

    def hf_hub_download(*args, **kwargs):
        module.calls.append((args, kwargs))
        if isinstance(module.answer, BaseException):
            raise module.answer
        return module.answer

    module.hf_hub_download = hf_hub_download
    monkeypatch.setitem(sys.modules, "huggingface_hub", module)
    return module


@pytest.mark.parametrize(
    "call, expected_kwargs",
    [
        (lambda: Tokenizer.from_pretrained("org/model"), {}),
        (lambda: Tokenizer.from_pretrained("org/model", None), {}),
        (lambda: Tokenizer.from_pretrained(repo_id="org/model", revision=None), {}),
        (lambda: Tokenizer.from_pretrained("org/model", "v2"), {"revision": "v2"}),
        (lambda: Tokenizer.from_pretrained("org/model", revision="abc123"), {"revision": "abc123"}),
    ],
)
def test_from_pretrained_calls_the_hub_once(hub, model_path, call, expected_kwargs):
    tok = call()
    assert hub.calls == [(("org/model", "tokenizer.json"), expected_kwargs)]
    assert type(tok) is Tokenizer
    assert repr(tok) == repr(Tokenizer(model_path))
    assert tok.encode_ordinary(TEXT) == Tokenizer(model_path).encode_ordinary(TEXT)


def test_from_pretrained_failures(hub, monkeypatch):
    hub.answer = 42
    with pytest.raises(TypeError) as info:
        Tokenizer.from_pretrained("org/model")
    assert str(info.value) == "'int' object is not an instance of 'str'"

    hub.answer = OSError("offline")
    with pytest.raises(OSError, match="^offline$"):
        Tokenizer.from_pretrained("org/model")

    hub.answer = "/no/such/dir/tokenizer.json"
    with pytest.raises(ValueError, match="^cannot read /no/such/dir/tokenizer.json: "):
        Tokenizer.from_pretrained("org/model")

    with pytest.raises(TypeError) as info:
        Tokenizer.from_pretrained(5)
    assert str(info.value) == "argument 'repo_id': 'int' object is not an instance of 'str'"
    with pytest.raises(TypeError) as info:
        Tokenizer.from_pretrained("org/model", 3)
    assert str(info.value) == "argument 'revision': 'int' object is not an instance of 'str'"
    with pytest.raises(TypeError, match=r"Tokenizer.from_pretrained\(\) missing 1 required positional argument: 'repo_id'"):
        Tokenizer.from_pretrained()

    del hub.hf_hub_download
    with pytest.raises(AttributeError):
        Tokenizer.from_pretrained("org/model")

    # A module that cannot be imported: a ValueError, never the ImportError.
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)
    with pytest.raises(ValueError) as info:
        Tokenizer.from_pretrained("org/model")
    assert str(info.value) == HUB_MISSING
    assert info.value.__context__ is None


def test_from_tiktoken(monkeypatch, model_path):
    seen = []

    def answer(value):
        def get_cached_tokenizer_path(*args, **kwargs):
            seen.append((args, kwargs))
            if isinstance(value, BaseException):
                raise value
            return value
        monkeypatch.setattr(_tiktoken, "get_cached_tokenizer_path", get_cached_tokenizer_path)

    answer(model_path)
    tok = Tokenizer.from_tiktoken("cl100k_base")
    assert seen == [(("cl100k_base",), {})]
    assert repr(tok) == f'Tokenizer(n_vocab={256 + len(MERGES)}, path="{model_path}")'
    answer(b"/bytes/path")
    with pytest.raises(TypeError) as info:
        Tokenizer.from_tiktoken("cl100k_base")
    assert str(info.value) == "'bytes' object is not an instance of 'str'"
    answer(KeyError("nope"))
    with pytest.raises(KeyError):
        Tokenizer.from_tiktoken("nope")
    with pytest.raises(TypeError) as info:
        Tokenizer.from_tiktoken(None)
    assert str(info.value) == "argument 'name': 'None' is not an instance of 'str'"


def test_from_tiktoken_bundled_gpt2():
    tok = Tokenizer.from_tiktoken("r50k_base")
    path = _tiktoken.get_cached_tokenizer_path("r50k_base")
    assert repr(tok) == repr(Tokenizer(path))
    assert tok.encode_ordinary(TEXT) == Tokenizer(path).encode_ordinary(TEXT)


class SubTokenizer(Tokenizer):
    pass


def test_pickle_round_trip(model_path, tmp_path):
    tok = Tokenizer(model_path)
    assert tok.__reduce__() == (Tokenizer, (model_path,))
    assert SubTokenizer(model_path).__reduce__() == (Tokenizer, (model_path,))
    if hasattr(tok, "set_special_tokens"):
        tok.set_special_tokens(["<x>"], [4000], [False], [False], 0)
    back = pickle.loads(pickle.dumps(tok))
    assert type(back) is Tokenizer and repr(back) == repr(tok)
    assert (back.n_vocab, back.encode_ordinary(TEXT)) == (tok.n_vocab, tok.encode_ordinary(TEXT))
    if hasattr(back, "encode_special"):
        assert back.encode_special("<x>") == back.encode_ordinary("<x>")  # the registry is not pickled

    # The file is read again where it is unpickled.
    gone = tmp_path / "gone.json"
    gone.write_bytes(open(model_path, "rb").read())
    data = pickle.dumps(Tokenizer(str(gone)))
    gone.unlink()
    with pytest.raises(ValueError, match=f"^cannot read {gone}: "):
        pickle.loads(data)


def _encode_in_worker(args):
    tok, text = args
    return tok.encode_ordinary(text)


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_multiprocessing(model_path, method, monkeypatch):
    tok = Tokenizer(model_path)
    texts = [TEXT * i for i in range(1, 9)]
    tok.encode_ordinary(TEXT)  # the parent has used it before forking
    ctx = multiprocessing.get_context(method)
    # spawn imports velkorin afresh in the child: it must find this build.
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(p for p in sys.path if p))
    with ctx.Pool(2) as pool:
        got = pool.map(_encode_in_worker, [(tok, t) for t in texts])
    assert got == [tok.encode_ordinary(t) for t in texts]
