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
import sys
import threading
import types
from pathlib import Path

import numpy as np
import pytest

import velkorin
from velkorin import AutoTokenizer
import transformers_oracle as check
from conftest import SHARED_TOKENIZERS, byte_level_document

os.environ.setdefault("TRANSFORMERS_VERBOSITY", "error")

CONFIGS = sorted([*SHARED_TOKENIZERS.glob("*.config.json"), *SHARED_TOKENIZERS.glob("zoo/*.config.json")]) if SHARED_TOKENIZERS.is_dir() else []
MODELS = [str(p.relative_to(SHARED_TOKENIZERS)).removesuffix(".config.json") for p in CONFIGS]

# ---- the oracle ----

_pairs: dict[str, tuple] = {}


def pair(name: str):
    """(velkorin's, transformers') tokenizers of one shared model, loaded once."""
    pytest.importorskip("transformers", reason="transformers is not installed here; make test runs these in .venv-hf")
    if name not in _pairs:
        folder = Path(os.environ.get("VELKORIN_ORACLE_DIR", "/tmp")) / f"velkorin-oracle-{os.getpid()}" / name.replace("/", "-")
        folder.mkdir(parents=True, exist_ok=True)
        for src, dst in ((f"{name}.json", "tokenizer.json"), (f"{name}.config.json", "tokenizer_config.json")):
            if not (folder / dst).exists():
                (folder / dst).symlink_to(SHARED_TOKENIZERS / src)
        _pairs[name] = check.load_pair(str(folder))
    return _pairs[name]


oracle = pytest.mark.parametrize("name", MODELS)


@oracle
def test_encode(name):
    check.check_encode(*pair(name))


@oracle
def test_call_on_one_text_and_a_batch(name):
    check.check_call_on_one_text_and_a_batch(*pair(name))


@oracle
@pytest.mark.parametrize("padding_side, truncation_side", check.PADDING_SIDES)
def test_padded_tensors(name, padding_side, truncation_side):
    check.check_padded_tensors(*pair(name), padding_side, truncation_side)


@oracle
def test_decode_and_batch_decode(name):
    check.check_decode_and_batch_decode(*pair(name))


@oracle
def test_tokens_and_back(name):
    check.check_tokens_and_back(*pair(name))


@pytest.mark.parametrize("name", [m for m in ("qwen3", "gemma3", "llama2") if m in MODELS])
def test_split_special_tokens(name):
    check.check_split_special_tokens(*pair(name))


@oracle
def test_chat_template(name):
    ours, theirs = pair(name)
    if theirs.chat_template is None:
        pytest.skip(f"{name} has no chat template")
    check.check_chat_template(ours, theirs)


@oracle
def test_offsets(name):
    check.check_offsets(*pair(name))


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


def test_special_tokens_of_the_class_the_model_type_names(folder):
    # A tokenizer_config.json naming no class and no tokens (gpt2's, roberta-base's): the
    # class comes from config.json's model_type, the tokens from the class.
    (folder / "tokenizer_config.json").write_text('{"model_max_length": 8}', encoding="utf-8")
    assert AutoTokenizer.from_pretrained(folder).bos_token is None
    (folder / "config.json").write_text('{"model_type": "roberta"}', encoding="utf-8")
    tok = AutoTokenizer.from_pretrained(folder)
    assert (tok.bos_token, tok.bos_token_id, tok.eos_token_id, tok.pad_token, tok.mask_token) == (BOS, 300, 301, PAD, "<mask>")
    (folder / "config.json").write_text('{"model_type": "gpt2"}', encoding="utf-8")
    tok = AutoTokenizer.from_pretrained(folder)
    assert (tok.bos_token, tok.eos_token, tok.unk_token, tok.pad_token) == ("<|endoftext|>",) * 3 + (None,)


def test_offsets_trimmed_by_a_roberta_post_processor(folder):
    import json

    doc = json.loads((folder / "tokenizer.json").read_text(encoding="utf-8"))
    doc["post_processor"] = {"type": "RobertaProcessing", "sep": [EOS, 301], "cls": [BOS, 300], "trim_offsets": True,
                             "add_prefix_space": False}
    (folder / "tokenizer.json").write_text(json.dumps(doc), encoding="utf-8")
    out = AutoTokenizer.from_pretrained(folder)("hello  world", return_offsets_mapping=True)
    # As transformers gives them: " w" covers only its letter; the lone space, nothing at its end.
    assert out["offset_mapping"] == [(0, 0), (0, 5), (6, 6), (7, 8), (8, 10), (10, 11), (11, 12), (0, 0)]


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
