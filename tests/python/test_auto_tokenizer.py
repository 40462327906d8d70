"""velkorin.AutoTokenizer against transformers' AutoTokenizer, and the layer's own rules.

The oracle tests need transformers, which wants the tokenizers 0.2x line while the main
venv holds 1.x: `make test` runs this file a second time in .venv-hf (transformers, no
torch, HF_HUB_OFFLINE=1), where they run; in the main venv they skip. Each shared model
with a tokenizer_config.json becomes a folder (tokenizer.json + tokenizer_config.json)
loaded by both sides.

The other tests need no oracle: loading through a stand-in huggingface_hub, pickling, threads,
safe encoding, chat-template rendering, refusals.
"""

from __future__ import annotations

import os
import pickle
import re
import sys
import threading
import types
from pathlib import Path

import numpy as np
import pytest

import velkorin
from velkorin import AutoTokenizer
from conftest import SHARED, SHARED_TOKENIZERS, byte_level_document

os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_VERBOSITY", "error")

CONFIGS = sorted([*SHARED_TOKENIZERS.glob("*.config.json"), *SHARED_TOKENIZERS.glob("zoo/*.config.json")]) if SHARED_TOKENIZERS.is_dir() else []
MODELS = [str(p.relative_to(SHARED_TOKENIZERS)).removesuffix(".config.json") for p in CONFIGS]

CORPUS = SHARED / "corpus"


def corpus_texts() -> list[str]:
    texts = []
    brown = CORPUS / "english" / "brown.txt"
    if brown.is_file():
        texts += [p for p in brown.read_text(encoding="utf-8")[:30_000].split("\n\n") if p.strip()][:20]
    for sub, n, size in (("udhr", 12, 600), ("cjk", 4, 400), ("code", 2, 1500)):
        texts += [f.read_text(encoding="utf-8")[:size] for f in sorted((CORPUS / sub).glob("*"))[:n]]
    return texts


def texts_for(tok) -> list[str]:
    """Plain texts, the corpus, and texts holding the model's own special-token text."""
    specials = [t for t in (tok.bos_token, tok.eos_token, tok.pad_token, tok.unk_token) if t]
    texts = [
        "Hello world", " leading space", "two  spaces and\ttabs\n\nnew lines ", "", " ", "é café naïve",
        "数学 こんにちは 안녕하세요", "emoji 😀👍🏽 done", "numbers 1234567 3.14159", "x" * 300,
    ]
    for s in specials:
        texts += [f"{s}Hello{s}", f"{s} spaced {s} out {s}", f"text before {s}", f"{s}"]
    return texts + corpus_texts()


# ---- the oracle ----

_pairs: dict[str, tuple] = {}


def pair(name: str):
    """(velkorin's, transformers') tokenizers of one shared model, loaded once."""
    transformers = pytest.importorskip("transformers", reason="transformers is not installed here; make test runs these in .venv-hf")
    if name not in _pairs:
        folder = Path(os.environ.get("VELKORIN_ORACLE_DIR", "/tmp")) / f"velkorin-oracle-{os.getpid()}" / name.replace("/", "-")
        folder.mkdir(parents=True, exist_ok=True)
        for src, dst in ((f"{name}.json", "tokenizer.json"), (f"{name}.config.json", "tokenizer_config.json")):
            if not (folder / dst).exists():
                (folder / dst).symlink_to(SHARED_TOKENIZERS / src)
        ours = AutoTokenizer.from_pretrained(str(folder))
        theirs = transformers.AutoTokenizer.from_pretrained(str(folder))
        if rebuilt_by_class(theirs, folder / "tokenizer.json"):
            theirs = transformers.PreTrainedTokenizerFast.from_pretrained(str(folder))
        if theirs.pad_token is None:
            theirs.pad_token = theirs.eos_token
            ours.pad_token = ours.eos_token
        _pairs[name] = (ours, theirs)
    return _pairs[name]


oracle = pytest.mark.parametrize("name", MODELS)


def rebuilt_by_class(theirs, path: Path) -> bool:
    """Whether transformers replaced the file's normalizer or pre-tokenizer with its tokenizer
    class's own (transformers 5 does for GPT2Tokenizer and LlamaTokenizer): velkorin follows
    the file, and so does transformers' generic fast tokenizer, the oracle then."""
    import tokenizers

    file = tokenizers.Tokenizer.from_file(str(path))
    backend = theirs.backend_tokenizer

    def stages(t):  # trim_offsets of a pre-tokenizer changes nothing
        return re.sub(r"trim_offsets=\w+", "", str(t.pre_tokenizer)), str(t.normalizer)

    return stages(backend) != stages(file)


def plain(encoding) -> dict:
    return {k: (v.tolist() if hasattr(v, "tolist") else v) for k, v in dict(encoding).items()}


@oracle
def test_encode(name):
    ours, theirs = pair(name)
    for text in texts_for(ours):
        for add in (True, False):
            assert ours.encode(text, add_special_tokens=add) == theirs.encode(text, add_special_tokens=add), (text, add)


@oracle
def test_call_on_one_text_and_a_batch(name):
    ours, theirs = pair(name)
    texts = texts_for(ours)
    for text in texts[:12]:
        assert plain(ours(text)) == plain(theirs(text)), text
        assert plain(ours(text, return_tensors="np")) == plain(theirs(text, return_tensors="np")), text
    assert plain(ours(texts)) == plain(theirs(texts))
    assert plain(ours(texts, add_special_tokens=False)) == plain(theirs(texts, add_special_tokens=False))
    assert plain(ours(texts, truncation=True, max_length=7)) == plain(theirs(texts, truncation=True, max_length=7))


@oracle
@pytest.mark.parametrize("padding_side, truncation_side", [("right", "right"), ("left", "left"), ("left", "right")])
def test_padded_tensors(name, padding_side, truncation_side):
    ours, theirs = pair(name)
    texts = texts_for(ours)[:30]
    saved = theirs.padding_side, theirs.truncation_side
    theirs.padding_side, theirs.truncation_side = padding_side, truncation_side
    ours.padding_side, ours.truncation_side = padding_side, truncation_side
    try:
        for options in (
            {"padding": True},
            {"padding": "longest", "truncation": True, "max_length": 9},
            {"padding": "max_length", "truncation": True, "max_length": 16},
            {"padding": "max_length", "max_length": 600},
            {"padding": True, "add_special_tokens": False},
        ):
            got, want = ours(texts, return_tensors="np", **options), theirs(texts, return_tensors="np", **options)
            assert set(got) == set(want)
            for key in want:
                assert got[key].dtype == want[key].dtype and np.array_equal(got[key], want[key]), (options, key)
            assert plain(ours(texts[:6], **options)) == plain(theirs(texts[:6], **options)), options
        # Rows longer than max_length without truncation: lists keep them whole; tensors
        # refuse (transformers hands back an object array of ragged rows).
        options = {"padding": "max_length", "max_length": 12}
        assert plain(ours(texts, **options)) == plain(theirs(texts, **options))
        with pytest.raises(ValueError, match="^Unable to create tensor"):
            ours(texts, return_tensors="np", **options)
    finally:
        theirs.padding_side, theirs.truncation_side = saved
        ours.padding_side, ours.truncation_side = saved


@oracle
def test_decode_and_batch_decode(name):
    ours, theirs = pair(name)
    sequences = [theirs.encode(t) for t in texts_for(ours)]
    specials = sorted(set(theirs.all_special_ids))
    sequences += [specials, specials[:1] + sequences[0] + specials[-1:], [specials[0], specials[0]]]
    for skip in (False, True):
        for ids in sequences:
            assert ours.decode(ids, skip_special_tokens=skip) == theirs.decode(ids, skip_special_tokens=skip), ids
            assert ours.decode(np.array(ids, dtype=np.int64), skip_special_tokens=skip) == theirs.decode(ids, skip_special_tokens=skip)
        assert ours.batch_decode(sequences, skip_special_tokens=skip) == theirs.batch_decode(sequences, skip_special_tokens=skip)


@oracle
def test_tokens_and_back(name):
    ours, theirs = pair(name)
    for text in texts_for(ours)[:40]:
        ids = theirs.encode(text)
        tokens = theirs.convert_ids_to_tokens(ids)
        assert ours.convert_ids_to_tokens(ids) == tokens
        assert ours.convert_tokens_to_ids(tokens) == theirs.convert_tokens_to_ids(tokens) == ids
    assert ours.vocab_size == theirs.vocab_size
    for attr in ("bos_token", "eos_token", "pad_token", "unk_token", "bos_token_id", "eos_token_id", "pad_token_id", "unk_token_id"):
        assert getattr(ours, attr) == getattr(theirs, attr), attr


@pytest.mark.parametrize("name", [m for m in ("qwen3", "gemma3", "llama2") if m in MODELS])
def test_split_special_tokens(name):
    transformers = pytest.importorskip("transformers", reason="transformers is not installed here; make test runs these in .venv-hf")
    ours, theirs = pair(name)
    safe = type(theirs).from_pretrained(theirs.name_or_path, split_special_tokens=True)
    for text in texts_for(ours)[:30]:
        assert ours.encode(text, split_special_tokens=True) == safe.encode(text), text


CONVERSATIONS = [
    [{"role": "user", "content": "Hi there!"}],
    [
        {"role": "system", "content": "You are terse."},
        {"role": "user", "content": "What is 2 + 2?"},
        {"role": "assistant", "content": "4."},
        {"role": "user", "content": "And 3 + 3? <b>bold</b> \u00e9"},
    ],
]


@oracle
def test_chat_template(name):
    ours, theirs = pair(name)
    if theirs.chat_template is None:
        pytest.skip(f"{name} has no chat template")
    for chat in CONVERSATIONS:
        for generation_prompt in (False, True):
            text = theirs.apply_chat_template(chat, tokenize=False, add_generation_prompt=generation_prompt)
            assert ours.apply_chat_template(chat, tokenize=False, add_generation_prompt=generation_prompt) == text
            ids = theirs.apply_chat_template(chat, add_generation_prompt=generation_prompt, return_dict=False)
            assert ours.apply_chat_template(chat, add_generation_prompt=generation_prompt) == ids
            got = ours.apply_chat_template(chat, add_generation_prompt=generation_prompt, return_dict=True)
            assert plain(got) == plain(theirs.apply_chat_template(chat, add_generation_prompt=generation_prompt, return_dict=True))
    # A batch of conversations, and a reply to go on with.
    assert ours.apply_chat_template(CONVERSATIONS, tokenize=False) == theirs.apply_chat_template(CONVERSATIONS, tokenize=False)
    reply = [*CONVERSATIONS[0], {"role": "assistant", "content": "Hello! How"}]
    assert ours.apply_chat_template(reply, tokenize=False, continue_final_message=True) == theirs.apply_chat_template(
        reply, tokenize=False, continue_final_message=True)


@oracle
def test_offsets(name):
    ours, theirs = pair(name)
    texts = texts_for(ours)
    texts += [__import__("unicodedata").normalize("NFD", t) for t in texts]
    for text in texts:
        got = ours(text, return_offsets_mapping=True)
        want = theirs(text, return_offsets_mapping=True)
        assert plain(got) == plain(want), text
    for options in ({"padding": True}, {"padding": "max_length", "truncation": True, "max_length": 6}):
        got = ours(texts[:12], return_offsets_mapping=True, **options)
        assert plain(got) == plain(theirs(texts[:12], return_offsets_mapping=True, **options)), options


# ---- the layer's own rules, on a small model written here ----

MERGES = [(b"h", b"e"), (b"l", b"l"), (b"he", b"ll"), (b"hell", b"o"), (b" ", b"w"), (b"o", b"r")]
BOS, EOS, PAD = "<s>", "</s>", "<pad>"


@pytest.fixture
def folder(tmp_path):
    import json

    doc = byte_level_document(MERGES, added_tokens=[
        {"id": 300, "content": BOS, "special": True, "lstrip": False, "rstrip": False, "normalized": False, "single_word": False},
        {"id": 301, "content": EOS, "special": True, "lstrip": False, "rstrip": False, "normalized": False, "single_word": False},
        {"id": 302, "content": "<tool>", "special": False, "lstrip": False, "rstrip": False, "normalized": False, "single_word": False},
    ])
    for i, t in ((300, BOS), (301, EOS), (302, "<tool>")):
        doc["model"]["vocab"][t] = i
    doc["post_processor"] = {
        "type": "TemplateProcessing",
        "single": [{"SpecialToken": {"id": BOS, "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                   {"SpecialToken": {"id": EOS, "type_id": 0}}],
        "pair": [],
        "special_tokens": {BOS: {"id": BOS, "ids": [300], "tokens": [BOS]}, EOS: {"id": EOS, "ids": [301], "tokens": [EOS]}},
    }
    (tmp_path / "tokenizer.json").write_text(json.dumps(doc), encoding="utf-8")
    config = {"bos_token": BOS, "eos_token": {"content": EOS, "__type": "AddedToken"}, "model_max_length": 8,
              "chat_template": "{% for m in messages %}{{ bos_token }}{{ m['role'] }}: {{ m['content'] | tojson }}\n{% endfor %}"
                               "{% if add_generation_prompt %}assistant:{% endif %}"}
    (tmp_path / "tokenizer_config.json").write_text(json.dumps(config), encoding="utf-8")
    return tmp_path


def test_small_model_basics(folder):
    tok = AutoTokenizer.from_pretrained(folder)
    assert velkorin.AutoTokenizer is AutoTokenizer
    hello = tok.encode("hello", add_special_tokens=False)
    assert tok.encode("hello") == [300, *hello, 301]
    assert tok.encode("<s>hello<tool>") == [300, 300, *hello, 302, 301]
    assert (tok.bos_token, tok.bos_token_id, tok.eos_token_id, tok.pad_token, tok.pad_token_id) == (BOS, 300, 301, None, None)
    assert tok.all_special_tokens == [BOS, EOS]
    assert tok.decode(tok.encode("hello <tool>"), skip_special_tokens=True) == "hello <tool>"
    assert tok.convert_ids_to_tokens(300) == BOS and tok.convert_tokens_to_ids([EOS, "nope"]) == [301, None]
    with pytest.raises(ValueError, match="^Asking to pad but the tokenizer does not have a padding token"):
        tok(["a", "bb"], padding=True)
    with pytest.raises(ValueError, match="^Unable to create tensor"):
        tok(["a", "bb"], return_tensors="np")
    # model_max_length 8 applies to truncation without max_length: the fixed ids stay.
    assert tok("hello world hello", truncation=True)["input_ids"] == tok.encode("hello world hello")[:7] + [301]
    assert tok.apply_chat_template([{"role": "user", "content": "h\u00e9"}], tokenize=False, add_generation_prompt=True) == (
        '<s>user: "h\u00e9"\nassistant:'
    )
    with pytest.raises(ValueError, match="^return_tensors='pt' requires torch"):
        if "torch" in sys.modules or __import__("importlib").util.find_spec("torch"):
            pytest.skip("torch is installed")
        tok("a", return_tensors="pt")


def test_torch_tensors_through_a_stand_in(folder, monkeypatch):
    """With torch present, "pt" gives torch.from_numpy of the "np" arrays, and tensors decode."""

    class Tensor:
        def __init__(self, array):
            self.array = array

        def detach(self):
            return self

        def cpu(self):
            return self

        def numpy(self):
            return self.array

    stand_in = types.ModuleType("torch")
    stand_in.from_numpy = Tensor
    monkeypatch.setitem(sys.modules, "torch", stand_in)
    tok = AutoTokenizer.from_pretrained(folder)
    tok.pad_token = EOS
    texts = ["hello world", "he"]
    arrays = tok(texts, padding=True, return_tensors="np")
    tensors = tok(texts, padding=True, return_tensors="pt")
    assert set(tensors) == set(arrays) == {"input_ids", "attention_mask"}
    for key, array in arrays.items():
        assert isinstance(tensors[key], Tensor) and tensors[key].array.dtype == np.int64
        assert tensors[key].array.tolist() == array.tolist()
    assert tok.decode(Tensor(arrays["input_ids"][0])) == tok.decode(arrays["input_ids"][0].tolist())
    assert tok.batch_decode(tensors["input_ids"], skip_special_tokens=True) == texts


def test_padding_settings_are_per_call_and_per_object(folder):
    tok = AutoTokenizer.from_pretrained(folder)
    tok.pad_token = EOS
    right = tok(["h e l l o", "h"], padding=True, return_tensors="np")
    tok.padding_side = "left"
    left = tok(["h e l l o", "h"], padding=True, return_tensors="np")
    assert right["input_ids"][1].tolist()[-1] == 301 and left["input_ids"][1].tolist()[0] == 301
    assert right["attention_mask"][1].tolist()[::-1] == left["attention_mask"][1].tolist()
    assert right["input_ids"].dtype == np.int64


def test_safe_encoding_keeps_special_text_plain(folder):
    tok = AutoTokenizer.from_pretrained(folder)
    text = "hi <s> there <tool>"
    safe = tok.encode(text, split_special_tokens=True, add_special_tokens=False)
    assert 300 not in safe and safe[-1] == 302  # a non-special added token is still one token
    assert tok.decode(safe) == text
    assert AutoTokenizer.from_pretrained(folder, split_special_tokens=True)(text, add_special_tokens=False)["input_ids"] == safe


def test_pickle_keeps_changed_settings(folder):
    tok = AutoTokenizer.from_pretrained(folder)
    tok.pad_token = EOS
    tok.padding_side = "left"
    back = pickle.loads(pickle.dumps(tok))
    assert (back.pad_token, back.pad_token_id, back.padding_side) == (EOS, 301, "left")
    assert back.encode("hello world") == tok.encode("hello world")


def test_hub_repo_through_a_stand_in(folder, monkeypatch):
    calls = []

    def hf_hub_download(repo_id, filename, **kwargs):
        calls.append((repo_id, filename, kwargs))
        path = folder / filename
        if not path.is_file():
            raise type("EntryNotFoundError", (Exception,), {})(filename)
        return str(path)

    monkeypatch.setitem(sys.modules, "huggingface_hub", types.SimpleNamespace(hf_hub_download=hf_hub_download))
    tok = AutoTokenizer.from_pretrained("org/model", revision="v1")
    assert {c[1] for c in calls} >= {"tokenizer.json", "tokenizer_config.json"}
    assert all(c[0] == "org/model" and c[2] == {"revision": "v1"} for c in calls)
    assert tok.encode("hello") == AutoTokenizer.from_pretrained(folder).encode("hello")
    calls.clear()
    back = pickle.loads(pickle.dumps(tok))  # rebuilt from the repo id and revision
    assert calls and back.encode("hello") == tok.encode("hello")
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)
    with pytest.raises(ValueError, match="requires huggingface_hub"):
        AutoTokenizer.from_pretrained("org/model")


def test_one_object_on_many_threads(folder):
    tok = AutoTokenizer.from_pretrained(folder)
    tok.pad_token = EOS
    texts = [f"hello world {i} " * (i % 7) for i in range(64)]
    want_lists = tok(texts)["input_ids"]
    want = tok(texts, padding=True, return_tensors="np")["input_ids"]
    errors = []

    def work(i):
        try:
            for _ in range(20):
                if i % 2:
                    assert np.array_equal(tok(texts, padding=True, return_tensors="np")["input_ids"], want)
                else:
                    assert tok(texts)["input_ids"] == want_lists
                    assert tok.batch_decode(want_lists) == [tok.decode(r) for r in want_lists]
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[0]


def test_offsets_on_the_small_model(folder):
    tok = AutoTokenizer.from_pretrained(folder)
    text = "h\u00e9llo <s>world"
    out = tok(text, return_offsets_mapping=True)
    assert out["input_ids"] == tok.encode(text)
    # Both byte tokens of the unmerged "\u00e9" point at that one character; the fixed ids at none.
    assert out["offset_mapping"] == [(0, 0), (0, 1), (1, 2), (1, 2), (2, 4), (4, 5), (5, 6), (6, 9),
                                     (9, 10), (10, 12), (12, 13), (13, 14), (0, 0)]


def _encode_in_worker(args):
    tok, texts = args
    return tok(texts)["input_ids"]


class hang_fails:
    """Turns a hang (a worker that never answers) into a failure after five minutes: workers
    started by spawn import transformers afresh, which takes long on a loaded machine."""

    def __enter__(self):
        import signal

        def fail(*_):
            raise TimeoutError("the worker processes did not answer within 300 s")

        self.previous = signal.signal(signal.SIGALRM, fail)
        signal.alarm(300)

    def __exit__(self, *exc):
        import signal

        signal.alarm(0)
        signal.signal(signal.SIGALRM, self.previous)


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_worker_processes(folder, method, monkeypatch):
    import multiprocessing

    tok = AutoTokenizer.from_pretrained(folder)
    batches = [[f"hello world <s> {i} {j}" for j in range(50)] for i in range(4)]
    want = [tok(b)["input_ids"] for b in batches]  # the parent's worker threads exist before the fork
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(p for p in sys.path if p))
    with hang_fails(), multiprocessing.get_context(method).Pool(2) as pool:
        assert pool.map(_encode_in_worker, [(tok, b) for b in batches]) == want


def test_datasets_map_with_worker_processes(folder, tmp_path, monkeypatch):
    datasets = pytest.importorskip("datasets", reason="datasets (test extra) is not installed")
    monkeypatch.setenv("HF_DATASETS_CACHE", str(tmp_path / "cache"))
    tok = AutoTokenizer.from_pretrained(folder)
    texts = [f"hello world <s> {i}" for i in range(40)]
    data = datasets.Dataset.from_dict({"text": texts})
    tok(texts)  # the parent's worker threads exist before the fork
    with hang_fails():
        mapped = data.map(lambda batch: tok(batch["text"]), batched=True, num_proc=2, remove_columns=["text"])
    assert mapped["input_ids"] == tok(texts)["input_ids"]


@pytest.mark.parametrize(
    "template, expected",
    [
        ("{% generation %}{{ messages[0]['content'] }}{% endgeneration %}", "hi \u00e9"),
        ("{{ messages | tojson }}", '[{"role": "user", "content": "hi \u00e9"}]'),
        ("{{ messages[0] | tojson(indent=1) }}", '{\n "role": "user",\n "content": "hi \u00e9"\n}'),
        ("{% for m in messages %}{% if loop.first %}{% continue %}{% endif %}x{% endfor %}.", "."),
        ("{{ strftime_now('%Y') | length }}", "4"),
    ],
)
def test_chat_template_environment(template, expected):
    from velkorin.chat_template import render_chat_template

    assert render_chat_template(template, messages=[{"role": "user", "content": "hi \u00e9"}]) == expected


def test_chat_template_sandbox_and_errors():
    import jinja2
    from velkorin.chat_template import render_chat_template

    with pytest.raises(jinja2.exceptions.TemplateError, match="^no system role$"):
        render_chat_template("{{ raise_exception('no system role') }}", messages=[])
    with pytest.raises(jinja2.exceptions.SecurityError):
        render_chat_template("{{ messages.append(1) }}", messages=[])
    with pytest.raises(jinja2.exceptions.SecurityError):
        render_chat_template("{{ ''.__class__.__mro__[1].__subclasses__() }}", messages=[])
