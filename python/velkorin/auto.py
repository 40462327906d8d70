"""AutoTokenizer: a model's tokenizer as transformers users know it, on velkorin's core.

`AutoTokenizer.from_pretrained(folder_or_repo_id)` reads tokenizer.json, tokenizer_config.json
and, when present, special_tokens_map.json and chat_template.jinja (and config.json for the
model type, when tokenizer_config.json names no tokenizer class), and returns a
`PretrainedTokenizer`: call it on a text or a batch, encode, decode, apply a chat template,
look tokens up. Everything it encodes goes through one native call: the added tokens are
registered with the core once, at load; the post-processor's fixed ids (the prefix and the
suffix of every sequence) are read from tokenizer.json; padded tensors come out of the core
as finished int64 arrays.

Nothing is changed on the object by a call: padding, truncation and tensor settings are
arguments of the call, so one tokenizer serves any number of threads at once.
"""

from __future__ import annotations

import json
import os
import threading
from pathlib import Path
from typing import Any, Callable, Iterable, Sequence

from ._core import Tokenizer
from .chat_template import render_chat_template

__all__ = ["AutoTokenizer", "PretrainedTokenizer", "BatchEncoding"]

# transformers' model_max_length when a config gives none.
VERY_LARGE_INTEGER = int(1e30)

SPECIAL_TOKEN_ATTRIBUTES = ("bos_token", "eos_token", "unk_token", "sep_token", "pad_token", "cls_token", "mask_token")

NO_PAD_TOKEN = (
    "Asking to pad but the tokenizer does not have a padding token. Please select a token to use as "
    "`pad_token` `(tokenizer.pad_token = tokenizer.eos_token e.g.)` or add a new pad token via "
    "`tokenizer.add_special_tokens({'pad_token': '[PAD]'})`."
)
RAGGED_TENSORS = (
    "Unable to create tensor, you should probably activate truncation and/or padding with "
    "'padding=True' 'truncation=True' to have batched tensors with the same length."
)
NO_CHAT_TEMPLATE = (
    "Cannot use chat template functions because tokenizer.chat_template is not set and no template "
    "argument was passed!"
)

_ASCII_SPACE = " \t\n\x0b\x0c\r"

# Special tokens that transformers' tokenizer classes name without the config naming them.
_ROBERTA_DEFAULTS = {"bos_token": "<s>", "eos_token": "</s>", "sep_token": "</s>", "cls_token": "<s>",
                     "unk_token": "<unk>", "pad_token": "<pad>", "mask_token": "<mask>"}
CLASS_DEFAULTS = {
    "GemmaTokenizer": {"mask_token": "<mask>"},
    "GPT2Tokenizer": {"bos_token": "<|endoftext|>", "eos_token": "<|endoftext|>", "unk_token": "<|endoftext|>"},
    "RobertaTokenizer": _ROBERTA_DEFAULTS,
    "BartTokenizer": _ROBERTA_DEFAULTS,
}
# The tokenizer class of a model whose tokenizer_config.json names none (or that has none),
# by the model_type of its config.json, as transformers chooses it.
MODEL_TYPE_CLASSES = {"gpt2": "GPT2Tokenizer", "roberta": "RobertaTokenizer", "bart": "BartTokenizer"}


class BatchEncoding(dict):
    """The result of a call: "input_ids", "attention_mask" (and "offset_mapping"); keys are
    also attributes."""

    def __getattr__(self, name: str):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None


def _token_content(value: Any) -> str | None:
    """A special token as configs write it: a str, an AddedToken dict, or None."""
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, dict) and "content" in value:
        return value["content"]
    raise ValueError(f"cannot read special token {value!r}")


def _read_json(path: Path | None) -> dict:
    if path is None:
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def _file_finder(name_or_path: str, revision: str | None) -> Callable[[str], Path | None]:
    """find(file name) -> the path of that file of a folder, or of a hub repo through
    huggingface_hub; None when the model has no such file. tokenizer.json must exist."""
    folder = Path(name_or_path)
    if folder.is_dir():
        if not (folder / "tokenizer.json").is_file():
            raise ValueError(f"{name_or_path} holds no tokenizer.json (velkorin reads only that format)")
        return lambda name: folder / name if (folder / name).is_file() else None
    try:
        import huggingface_hub
    except ImportError:
        raise ValueError(
            f"{name_or_path!r} is not a folder; loading a hub repo requires huggingface_hub (pip install huggingface_hub)"
        ) from None
    options = {"revision": revision} if revision is not None else {}
    required = Path(huggingface_hub.hf_hub_download(name_or_path, "tokenizer.json", **options))

    def find(name: str) -> Path | None:
        if name == "tokenizer.json":
            return required
        try:
            return Path(huggingface_hub.hf_hub_download(name_or_path, name, **options))
        except Exception as e:  # optional files: a repo without them answers "not found"
            if "NotFound" not in type(e).__name__ and not isinstance(e, (FileNotFoundError, LookupError)):
                raise
            return None

    return find


def _tokenizer_class(config: dict, find: Callable[[str], Path | None]) -> str:
    """The tokenizer class transformers would make (without "Fast"); "" when unknown."""
    name = config.get("tokenizer_class")
    if not name:
        model_type = _read_json(find("config.json")).get("model_type")
        name = MODEL_TYPE_CLASSES.get(model_type, "")
    return name.removesuffix("Fast")


def _fixed_ids(post_processor: dict | None) -> tuple[list[int], list[int]]:
    """The ids the post-processor puts before and after a single sequence."""
    if not post_processor:
        return [], []
    kind = post_processor.get("type")
    if kind == "Sequence":
        prefix: list[int] = []
        suffix: list[int] = []
        for p in post_processor.get("processors", []):
            pre, suf = _fixed_ids(p)
            prefix, suffix = prefix + pre, suf + suffix
        return prefix, suffix
    if kind == "ByteLevel":
        return [], []
    if kind == "TemplateProcessing":
        specials = post_processor.get("special_tokens", {})
        prefix, suffix, seen_sequence = [], [], False
        for piece in post_processor.get("single", []):
            if "Sequence" in piece:
                seen_sequence = True
            elif "SpecialToken" in piece:
                ids = specials[piece["SpecialToken"]["id"]]["ids"]
                (suffix if seen_sequence else prefix).extend(ids)
        return prefix, suffix
    if kind in ("BertProcessing", "RobertaProcessing"):
        return [post_processor["cls"][1]], [post_processor["sep"][1]]
    raise ValueError(f"post-processor {kind!r} is not supported")


def _fragment_scheme(doc: dict) -> int:
    """How the fragments between added tokens take the metaspace marker, as
    set_special_tokens takes it: 2 when a Metaspace pre-tokenizer gives it to the first
    fragment only, otherwise 1 (each fragment is normalized and split as a text of its own)."""
    pre = doc.get("pre_tokenizer") or {}
    stages = pre.get("pretokenizers", [pre]) if pre.get("type") == "Sequence" else [pre]
    for stage in stages:
        if stage and stage.get("type") == "Metaspace" and stage.get("prepend_scheme") == "first":
            return 2
    return 1


def _offset_trim(doc: dict) -> tuple[bool, bool] | None:
    """A ByteLevel or RobertaProcessing post-processor with trim_offsets takes the spaces at
    either end of a token out of its offsets: (its add_prefix_space, whether the tokens are
    byte-level), or None."""
    post = doc.get("post_processor") or {}
    stages = post.get("processors", []) if post.get("type") == "Sequence" else [post]
    pre = doc.get("pre_tokenizer") or {}
    byte_level = any(p.get("type") == "ByteLevel" for p in (pre.get("pretokenizers", [pre]) if pre.get("type") == "Sequence" else [pre]) if p)
    for stage in stages:
        if stage.get("type") in ("ByteLevel", "RobertaProcessing") and stage.get("trim_offsets"):
            return bool(stage.get("add_prefix_space")), byte_level
    return None


class AutoTokenizer:
    """`AutoTokenizer.from_pretrained(name_or_path, revision=None)`, as in transformers."""

    def __init__(self):
        raise TypeError("use AutoTokenizer.from_pretrained(name_or_path)")

    @staticmethod
    def from_pretrained(name_or_path: str | os.PathLike, revision: str | None = None, **settings: Any) -> "PretrainedTokenizer":
        return PretrainedTokenizer._load(os.fspath(name_or_path), revision, settings)


class PretrainedTokenizer:
    """A loaded model's tokenizer; made by AutoTokenizer.from_pretrained."""

    # Settings a user may change after loading; pickles carry the changed ones.
    _SETTINGS = (*SPECIAL_TOKEN_ATTRIBUTES, "padding_side", "truncation_side", "model_max_length",
                 "split_special_tokens", "chat_template")

    @classmethod
    def _load(cls, source: str, revision: str | None, settings: dict) -> "PretrainedTokenizer":
        unknown = set(settings) - set(cls._SETTINGS)
        if unknown:
            raise TypeError(f"unexpected settings for from_pretrained: {', '.join(sorted(unknown))}")
        find = _file_finder(source, revision)
        self = object.__new__(cls)
        self._source, self._revision = source, revision
        self._path = str(find("tokenizer.json"))
        self._core = Tokenizer(self._path)
        doc = _read_json(Path(self._path))
        config = _read_json(find("tokenizer_config.json"))
        special_map = _read_json(find("special_tokens_map.json"))

        self._vocab: dict[str, int] = dict(doc["model"]["vocab"])
        self.vocab_size = len(self._vocab)
        # Added tokens by id: tokenizer.json's, then the config's that it lacks.
        added: dict[int, dict] = {t["id"]: t for t in doc.get("added_tokens", [])}
        for key, t in (config.get("added_tokens_decoder") or {}).items():
            added.setdefault(int(key), {"id": int(key), **t})

        defaults = CLASS_DEFAULTS.get(_tokenizer_class(config, find), {})
        self._special: dict[str, str | None] = {}
        for name in SPECIAL_TOKEN_ATTRIBUTES:
            value = config[name] if name in config else special_map.get(name, defaults.get(name))
            self._special[name] = _token_content(value)
        extra = config.get("extra_special_tokens") or {}
        self._extra_named = {k: _token_content(v) for k, v in extra.items()} if isinstance(extra, dict) else {}
        additional = config.get("additional_special_tokens") or special_map.get("additional_special_tokens") or []
        if isinstance(extra, list):
            additional = [*additional, *extra]
        self._additional = [_token_content(t) for t in additional]

        # Named special tokens that the vocabulary has but tokenizer.json does not list as
        # added are matched in text as transformers does: as special added tokens.
        by_content = {t["content"]: t for t in added.values()}
        for content in [*self._special.values(), *self._extra_named.values(), *self._additional]:
            if content is not None and content not in by_content and content in self._vocab:
                t = {"id": self._vocab[content], "content": content, "special": True, "lstrip": False, "rstrip": False}
                added[t["id"]] = by_content[content] = t
        self._added = added
        self._added_vocab = {t["content"]: i for i, t in added.items()}
        self._special_ids = self._skipped_ids()

        self._prefix, self._suffix = _fixed_ids(doc.get("post_processor"))
        self._scheme = _fragment_scheme(doc)
        self._trim = _offset_trim(doc)
        self._register(self._core, list(added.values()))
        self._plain_core: Tokenizer | None = None
        self._plain_lock = threading.Lock()
        self._id_to_token: list[str | None] | None = None

        self.padding_side = config.get("padding_side", "right")
        self.truncation_side = config.get("truncation_side", "right")
        self.model_max_length = config.get("model_max_length") or VERY_LARGE_INTEGER
        self.split_special_tokens = bool(config.get("split_special_tokens", False))
        self.model_input_names = list(config.get("model_input_names") or ["input_ids", "attention_mask"])

        templates: Any = config.get("chat_template")
        template_file = find("chat_template.jinja")
        if template_file is not None:
            templates = template_file.read_text(encoding="utf-8")
        if isinstance(templates, list):
            templates = {t["name"]: t["template"] for t in templates}
        self.chat_template = templates

        self._changed: dict[str, Any] = {}  # from here on, settings count as changed
        for name, value in settings.items():
            setattr(self, name, value)
        return self

    def _skipped_ids(self) -> frozenset[int]:
        """What skip_special_tokens drops: the added tokens marked special and the named
        special tokens."""
        named = [self.convert_tokens_to_ids(t) for t in self.all_special_tokens]
        return frozenset(i for i, t in self._added.items() if t.get("special")) | {i for i in named if i is not None}

    def _register(self, core: Tokenizer, tokens: list[dict]) -> None:
        core.set_special_tokens(
            [t["content"] for t in tokens],
            [t["id"] for t in tokens],
            [bool(t.get("lstrip", False)) for t in tokens],
            [bool(t.get("rstrip", False)) for t in tokens],
            self._scheme,
        )

    # ---- settings ----

    def __setattr__(self, name: str, value: Any) -> None:
        if name in self._SETTINGS and "_changed" in self.__dict__:
            self._changed[name] = value
        if name in SPECIAL_TOKEN_ATTRIBUTES:
            self._special[name] = _token_content(value)
            if "_special_ids" in self.__dict__:
                object.__setattr__(self, "_special_ids", self._skipped_ids())
            return
        if name in ("padding_side", "truncation_side") and value not in ("left", "right"):
            raise ValueError(f"{name} must be 'left' or 'right', not {value!r}")
        object.__setattr__(self, name, value)

    def __getattr__(self, name: str) -> Any:
        # Reached only for names that are not ordinary attributes.
        special = self.__dict__.get("_special", {})
        if name in special:
            return special[name]
        if name.endswith("_token_id") and name[: -len("_id")] in special:
            token = special[name[: -len("_id")]]
            return None if token is None else self.convert_tokens_to_ids(token)
        named = self.__dict__.get("_extra_named", {})
        if name in named:
            return named[name]
        if name.endswith("_token_id") and name[: -len("_id")] in named:
            return self.convert_tokens_to_ids(named[name[: -len("_id")]])
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    @property
    def pad_token_id(self) -> int | None:
        return None if self.pad_token is None else self.convert_tokens_to_ids(self.pad_token)

    @pad_token_id.setter
    def pad_token_id(self, value: int) -> None:
        self.pad_token = self.convert_ids_to_tokens(value)

    @property
    def special_tokens_map(self) -> dict[str, str]:
        """The named special tokens (the unnamed additional ones are left out, as transformers 5
        leaves them out); chat templates see these names."""
        out = {k: v for k, v in self._special.items() if v is not None}
        out.update({k: v for k, v in self._extra_named.items() if v is not None})
        return out

    @property
    def all_special_tokens(self) -> list[str]:
        seen: dict[str, None] = {}
        for t in [*self._special.values(), *self._extra_named.values(), *self._additional]:
            if t is not None:
                seen.setdefault(t)
        return list(seen)

    @property
    def all_special_ids(self) -> list[int]:
        return [self.convert_tokens_to_ids(t) for t in self.all_special_tokens]

    @property
    def is_fast(self) -> bool:
        return True

    def __repr__(self) -> str:
        return (
            f"PretrainedTokenizer(name_or_path={self._source!r}, vocab_size={self.vocab_size}, "
            f"model_max_length={self.model_max_length}, padding_side={self.padding_side!r}, "
            f"truncation_side={self.truncation_side!r}, special_tokens={self.special_tokens_map})"
        )

    # ---- pickling ----

    def __reduce__(self):
        return (_rebuild, (self._source, self._revision, dict(self._changed)))

    # ---- vocabulary ----

    def get_vocab(self) -> dict[str, int]:
        vocab = dict(self._vocab)
        vocab.update(self._added_vocab)
        return vocab

    def get_added_vocab(self) -> dict[str, int]:
        return {c: i for c, i in self._added_vocab.items() if c not in self._vocab or self._vocab[c] != i}

    def __len__(self) -> int:
        return len(self.get_vocab())

    def _tokens_by_id(self) -> list[str | None]:
        if self._id_to_token is None:
            vocab = self.get_vocab()
            table: list[str | None] = [None] * (max(vocab.values(), default=-1) + 1)
            for token, i in vocab.items():
                table[i] = token
            self._id_to_token = table
        return self._id_to_token

    def convert_ids_to_tokens(self, ids: int | Iterable[int], skip_special_tokens: bool = False):
        table = self._tokens_by_id()

        def one(i: int) -> str | None:
            return table[i] if 0 <= i < len(table) else None

        if isinstance(ids, int) or (hasattr(ids, "__index__") and not hasattr(ids, "__len__")):  # numpy ints too
            return one(int(ids))
        return [one(int(i)) for i in ids if not (skip_special_tokens and int(i) in self._special_ids)]

    def convert_tokens_to_ids(self, tokens: str | Iterable[str]):
        def one(t: str) -> int | None:
            i = self._added_vocab.get(t)
            if i is None:
                i = self._vocab.get(t)
            if i is None and self.unk_token is not None and t != self.unk_token:
                return one(self.unk_token)
            return i

        if isinstance(tokens, str):
            return one(tokens)
        return [one(t) for t in tokens]

    def tokenize(self, text: str, add_special_tokens: bool = False) -> list[str]:
        return self.convert_ids_to_tokens(self.encode(text, add_special_tokens=add_special_tokens))

    # ---- encoding ----

    def _core_for(self, split_special_tokens: bool | None) -> Tokenizer:
        """The core that matches the added tokens, or, for safe encoding, one that matches
        only the added tokens that are not special: special-token text is then plain text."""
        if not (self.split_special_tokens if split_special_tokens is None else split_special_tokens):
            return self._core
        if self._plain_core is None:
            with self._plain_lock:
                if self._plain_core is None:
                    core = Tokenizer(self._path)
                    self._register(core, [t for t in self._added.values() if not t.get("special")])
                    self._plain_core = core
        return self._plain_core

    def encode(self, text: str, add_special_tokens: bool = True, *, split_special_tokens: bool | None = None,
               truncation: bool | str = False, max_length: int | None = None) -> list[int]:
        """The ids of one text, with the post-processor's fixed ids unless told otherwise."""
        if not isinstance(text, str):
            raise TypeError(f"encode takes one str, not {type(text).__name__}")
        ids = self._core_for(split_special_tokens).encode_special(text)
        if _truncation_on(truncation):
            ids = self._truncated(ids, self._max_length(max_length), add_special_tokens)
        if add_special_tokens and (self._prefix or self._suffix):
            return [*self._prefix, *ids, *self._suffix]
        return ids

    def _max_length(self, max_length: int | None) -> int | None:
        if max_length is not None:
            return max_length
        return None if self.model_max_length >= VERY_LARGE_INTEGER else self.model_max_length

    def _content_budget(self, max_length: int | None, add_special_tokens: bool) -> int | None:
        """How many ids of a text fit in max_length beside the fixed ids; None: nothing is cut.
        As in transformers, a max_length that the fixed ids alone exceed cuts nothing."""
        if max_length is None:
            return None
        budget = max_length - (len(self._prefix) + len(self._suffix) if add_special_tokens else 0)
        return budget if budget >= 0 else None

    def _truncated(self, ids: list[int], max_length: int | None, add_special_tokens: bool) -> list[int]:
        budget = self._content_budget(max_length, add_special_tokens)
        if budget is None or len(ids) <= budget:
            return ids
        return ids[len(ids) - budget:] if self.truncation_side == "left" else ids[:budget]

    def __call__(
        self,
        text: str | Sequence[str],
        text_pair: None = None,
        add_special_tokens: bool = True,
        padding: bool | str = False,
        truncation: bool | str | None = None,
        max_length: int | None = None,
        return_tensors: str | None = None,
        return_attention_mask: bool | None = None,
        return_offsets_mapping: bool = False,
        return_length: bool = False,
        split_special_tokens: bool | None = None,
        pad_to_multiple_of: int | None = None,
        verbose: bool = True,
    ) -> BatchEncoding:
        if text_pair is not None:
            raise NotImplementedError("pairs of sequences are not supported")
        single = isinstance(text, str)
        texts = [text] if single else list(text)
        if not all(isinstance(t, str) for t in texts):
            raise TypeError("text must be a str or a sequence of str")
        strategy = _padding_strategy(padding)
        truncate = _truncation_on(truncation)
        limit = self._max_length(max_length) if (truncate or strategy == "max_length") else max_length
        if strategy == "max_length" and limit is None:
            raise ValueError("padding='max_length' needs max_length (the model sets no model_max_length)")
        if pad_to_multiple_of is not None:
            raise NotImplementedError("pad_to_multiple_of is not supported")
        if strategy is not None and self.pad_token_id is None:
            raise ValueError(NO_PAD_TOKEN)
        prefix, suffix = (self._prefix, self._suffix) if add_special_tokens else ([], [])
        truncate = truncate and self._content_budget(limit, add_special_tokens) is not None
        core = self._core_for(split_special_tokens)

        if return_offsets_mapping:
            out = self._with_offsets(texts, core, prefix, suffix, strategy, truncate, limit)
        elif strategy is not None or return_tensors is not None:
            out = self._padded(texts, core, prefix, suffix, strategy, truncate, limit, return_tensors)
        else:
            rows = core.encode_special_batch(texts) if len(texts) > 1 else [core.encode_special(texts[0])] if texts else []
            if truncate:
                rows = [self._truncated(r, limit, add_special_tokens) for r in rows]
            if prefix or suffix:
                rows = [[*prefix, *r, *suffix] for r in rows]
            out = BatchEncoding(input_ids=rows, attention_mask=[[1] * len(r) for r in rows])

        if return_length:  # padding included, as transformers counts it
            out["length"] = [len(row) for row in out["input_ids"]]
        if return_attention_mask is False:
            del out["attention_mask"]
        if return_tensors is not None:
            out = _as_tensors(out, return_tensors)
        elif single:
            for key in out:
                if key != "length":  # a list of one, as transformers gives it
                    out[key] = out[key][0]
        return out

    def _padded(self, texts, core, prefix, suffix, strategy, truncate, limit, return_tensors) -> BatchEncoding:
        pad_id = self.pad_token_id if strategy is not None else 0
        left = self.padding_side == "left"
        arrays = core.encode_special_padded(
            texts, prefix, suffix,
            max_length=limit if truncate else None,
            pad_id=pad_id, truncation=truncate,
            pad_to_max=strategy == "max_length" and truncate,
            pad_left=left, trunc_left=self.truncation_side == "left",
        )
        ids, mask = arrays["input_ids"], arrays["attention_mask"]
        if strategy == "max_length" and not truncate and ids.shape[1] < limit:
            import numpy as np

            extra = ((0, 0), (limit - ids.shape[1], 0)) if left else ((0, 0), (0, limit - ids.shape[1]))
            ids = np.pad(ids, extra, constant_values=pad_id)
            mask = np.pad(mask, extra, constant_values=0)
        ragged = strategy is None or (strategy == "max_length" and not truncate and ids.shape[1] > limit)
        if ragged and not bool(mask.all()):
            if return_tensors is not None:
                raise ValueError(RAGGED_TENSORS)
            # Lists of their own lengths, the longer rows not cut (transformers does the same).
            width = ids.shape[1] if strategy is None else limit
            rows = []
            for row, m in zip(ids.tolist(), mask.tolist()):
                real = [i for i, keep in zip(row, m) if keep]
                pad = [pad_id] * max(0, width - len(real)) if strategy is not None else []
                rows.append((pad + real, [0] * len(pad) + [1] * len(real)) if left else (real + pad, [1] * len(real) + [0] * len(pad)))
            return BatchEncoding(input_ids=[r for r, _ in rows], attention_mask=[m for _, m in rows])
        if return_tensors is not None:
            return BatchEncoding(input_ids=ids, attention_mask=mask)
        return BatchEncoding(input_ids=ids.tolist(), attention_mask=mask.tolist())

    # ---- offsets ----

    def _offsets_of(self, core: Tokenizer, texts: list[str]) -> list[tuple[list[int], list[tuple[int, int]]]]:
        """Ids and character offsets of each text, the added tokens spanning their own text."""
        rows = core.encode_with_spans_batch(texts, special_tokens=True)
        if self._trim is None:
            return rows
        prefix_space, byte_level = self._trim
        spacy = (lambda c: c == " ") if byte_level else str.isspace
        for text, (_, offsets) in zip(texts, rows):
            for i, (s, e) in enumerate(offsets):
                lead = 0
                while s + lead < e and spacy(text[s + lead]):
                    lead += 1
                trail = 0
                while e - trail > s and spacy(text[e - 1 - trail]):
                    trail += 1
                if lead == 1 and prefix_space and (i == 0 or s == 0):
                    lead = 0
                if lead or trail:
                    s2 = min(s + lead, e)
                    offsets[i] = (s2, max(e - trail, s2) if trail else e)
        return rows

    def _with_offsets(self, texts, core, prefix, suffix, strategy, truncate, limit) -> BatchEncoding:
        rows = []
        for ids, offsets in self._offsets_of(core, texts):
            if truncate and limit is not None:
                keep = self._truncated(list(range(len(ids))), limit, bool(prefix or suffix))
                ids, offsets = [ids[i] for i in keep], [offsets[i] for i in keep]
            rows.append(([*prefix, *ids, *suffix], [(0, 0)] * len(prefix) + offsets + [(0, 0)] * len(suffix)))
        width = max((len(r) for r, _ in rows), default=0)
        if strategy == "max_length":
            width = max(width, limit) if not truncate else limit
        out = BatchEncoding(input_ids=[], attention_mask=[], offset_mapping=[])
        for ids, offsets in rows:
            n = len(ids) if strategy is None else max(0, width - len(ids))
            pad = [] if strategy is None else [self.pad_token_id] * n
            left = self.padding_side == "left"
            out["input_ids"].append(pad + ids if left else ids + pad)
            out["attention_mask"].append([0] * len(pad) + [1] * len(ids) if left else [1] * len(ids) + [0] * len(pad))
            out["offset_mapping"].append([(0, 0)] * len(pad) + offsets if left else offsets + [(0, 0)] * len(pad))
        return out

    # ---- decoding ----

    def decode(self, token_ids, skip_special_tokens: bool = False, **kwargs: Any) -> str:
        """The text of a sequence of ids: an int, a list, a numpy array (through the core's
        buffer path) or a tensor."""
        _refuse_options(kwargs)
        if isinstance(token_ids, int):
            token_ids = [token_ids]
        if hasattr(token_ids, "detach") and hasattr(token_ids, "cpu"):  # a torch tensor
            token_ids = token_ids.detach().cpu().numpy()
        if hasattr(token_ids, "__array_interface__") and not isinstance(token_ids, (list, tuple)):
            import numpy as np

            array = np.asarray(token_ids).reshape(-1) if np.ndim(token_ids) == 0 else np.asarray(token_ids)
            if array.ndim != 1:
                raise ValueError("decode takes one sequence of ids; batch_decode takes several")
            if skip_special_tokens and self._special_ids:
                array = array[~np.isin(array, list(self._special_ids))]
            return self._core.decode_array(np.ascontiguousarray(array, dtype=np.uint32))
        ids = list(token_ids)
        if skip_special_tokens and self._special_ids:
            ids = [i for i in ids if i not in self._special_ids]
        return self._core.decode(ids)

    def batch_decode(self, sequences, skip_special_tokens: bool = False, **kwargs: Any) -> list[str]:
        _refuse_options(kwargs)
        if hasattr(sequences, "detach") and hasattr(sequences, "cpu"):
            sequences = sequences.detach().cpu().numpy()
        rows = [list(map(int, s)) if not isinstance(s, list) else s for s in sequences]
        if skip_special_tokens and self._special_ids:
            rows = [[i for i in r if i not in self._special_ids] for r in rows]
        return self._core.decode_batch(rows)

    # ---- chat templates ----

    def get_chat_template(self, chat_template: str | None = None) -> str:
        templates = self.chat_template
        if isinstance(templates, dict):
            if chat_template is not None and chat_template in templates:
                return templates[chat_template]
            if chat_template is not None:
                return chat_template
            if "default" in templates:
                return templates["default"]
            raise ValueError(f"{NO_CHAT_TEMPLATE} Named templates: {sorted(templates)}")
        if chat_template is not None:
            return chat_template
        if templates is None:
            raise ValueError(NO_CHAT_TEMPLATE)
        return templates

    def apply_chat_template(
        self,
        conversation: Sequence[dict] | Sequence[Sequence[dict]],
        tools: list[dict] | None = None,
        documents: list[dict] | None = None,
        chat_template: str | None = None,
        add_generation_prompt: bool = False,
        continue_final_message: bool = False,
        tokenize: bool = True,
        padding: bool | str = False,
        truncation: bool = False,
        max_length: int | None = None,
        return_tensors: str | None = None,
        return_dict: bool = False,
        tokenizer_kwargs: dict | None = None,
        **kwargs: Any,
    ):
        """The conversation rendered with the model's chat template: the text, or its ids
        (without the post-processor's fixed ids: the template writes its own)."""
        if add_generation_prompt and continue_final_message:
            raise ValueError("continue_final_message and add_generation_prompt are not compatible")
        if tools is not None and any(callable(t) for t in tools):
            raise NotImplementedError("tools must be given as JSON schema dicts")
        template = self.get_chat_template(chat_template)
        batched = bool(conversation) and isinstance(conversation[0], (list, tuple))
        conversations = list(conversation) if batched else [conversation]
        rendered = []
        for chat in conversations:
            chat = [dict(m) for m in chat]
            text = render_chat_template(
                template, messages=chat, tools=tools, documents=documents,
                add_generation_prompt=add_generation_prompt, **self.special_tokens_map, **kwargs,
            )
            if continue_final_message:
                final = chat[-1]["content"]
                if not isinstance(final, str):
                    raise NotImplementedError("continue_final_message needs a final message whose content is a str")
                cut = final.strip() if final.strip() in text else final
                text = text[: text.rindex(cut) + len(cut)]
            rendered.append(text)
        if not tokenize:
            return rendered if batched else rendered[0]
        out = self(rendered if batched else rendered[0], add_special_tokens=False, padding=padding,
                   truncation=truncation, max_length=max_length, return_tensors=return_tensors, **(tokenizer_kwargs or {}))
        return out if return_dict else out["input_ids"]


def _rebuild(source: str, revision: str | None, changed: dict) -> PretrainedTokenizer:
    return PretrainedTokenizer._load(source, revision, changed)


def _padding_strategy(padding: bool | str | None) -> str | None:
    if padding is False or padding is None or padding == "do_not_pad":
        return None
    if padding is True or padding == "longest":
        return "longest"
    if padding == "max_length":
        return "max_length"
    raise ValueError(f"padding must be True, False, 'longest', 'max_length' or 'do_not_pad', not {padding!r}")


def _truncation_on(truncation: bool | str | None) -> bool:
    if truncation in (None, False, "do_not_truncate"):
        return False
    if truncation in (True, "longest_first", "only_first"):
        return True
    raise ValueError(f"truncation {truncation!r} is not supported (single sequences only)")


def _refuse_options(options: dict) -> None:
    # transformers' cleanup of spaces is left out: its fast tokenizers do not apply it either.
    options.pop("clean_up_tokenization_spaces", None)
    if options:
        raise TypeError(f"unexpected arguments: {', '.join(sorted(options))}")


def _as_tensors(out: BatchEncoding, kind: str) -> BatchEncoding:
    import numpy as np

    arrays = BatchEncoding({k: np.asarray(v, dtype=np.int64) for k, v in out.items()})
    if kind == "np":
        return arrays
    if kind == "pt":
        try:
            import torch
        except ImportError:
            raise ValueError("return_tensors='pt' requires torch (pip install torch)") from None
        return BatchEncoding({k: torch.from_numpy(v) for k, v in arrays.items()})
    raise ValueError(f"return_tensors must be 'np' or 'pt', not {kind!r}")
