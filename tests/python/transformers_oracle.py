"""What velkorin.AutoTokenizer must give exactly as transformers' AutoTokenizer gives it, as checks
on a pair (velkorin's tokenizer, transformers' tokenizer) of one model, and the texts they run on.

test_auto_tokenizer.py runs them on the shared models' folders, test_hub_models.py on models
loaded by name from the model hub.
"""

from __future__ import annotations

import re
import unicodedata

import numpy as np
import pytest

from conftest import SHARED
from velkorin import AutoTokenizer

CORPUS = SHARED / "corpus"


def load_pair(name_or_path: str) -> tuple:
    """(velkorin's, transformers') tokenizers of one model, a folder or a hub repo id, each
    loaded by its own AutoTokenizer; both get the eos token as pad token where the model has
    none."""
    import transformers

    ours = AutoTokenizer.from_pretrained(name_or_path)
    theirs = transformers.AutoTokenizer.from_pretrained(name_or_path)
    if rebuilt_by_class(theirs, ours._path):
        theirs = transformers.PreTrainedTokenizerFast.from_pretrained(name_or_path)
    if theirs.pad_token is None:
        theirs.pad_token = theirs.eos_token
        ours.pad_token = ours.eos_token
    return ours, theirs


def rebuilt_by_class(theirs, path: str) -> bool:
    """Whether transformers replaced the file's normalizer or pre-tokenizer with its tokenizer
    class's own (transformers 5 does for GPT2Tokenizer and LlamaTokenizer): velkorin follows
    the file, and so does transformers' generic fast tokenizer, the oracle then."""
    import tokenizers

    file = tokenizers.Tokenizer.from_file(path)
    backend = theirs.backend_tokenizer

    def stages(t):  # trim_offsets of a pre-tokenizer changes nothing
        return re.sub(r"trim_offsets=\w+", "", str(t.pre_tokenizer)), str(t.normalizer)

    return stages(backend) != stages(file)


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


def plain(encoding) -> dict:
    return {k: (v.tolist() if hasattr(v, "tolist") else v) for k, v in dict(encoding).items()}


def check_encode(ours, theirs):
    for text in texts_for(ours):
        for add in (True, False):
            assert ours.encode(text, add_special_tokens=add) == theirs.encode(text, add_special_tokens=add), (text, add)


def check_call_on_one_text_and_a_batch(ours, theirs):
    texts = texts_for(ours)
    for text in texts[:12]:
        assert plain(ours(text)) == plain(theirs(text)), text
        assert plain(ours(text, return_tensors="np")) == plain(theirs(text, return_tensors="np")), text
    assert plain(ours(texts)) == plain(theirs(texts))
    assert plain(ours(texts, add_special_tokens=False)) == plain(theirs(texts, add_special_tokens=False))
    assert plain(ours(texts, truncation=True, max_length=7)) == plain(theirs(texts, truncation=True, max_length=7))
    # Lengths count the padding; a max_length under the number of fixed ids cuts nothing.
    for options in ({"return_length": True}, {"return_length": True, "padding": True},
                    {"return_length": True, "padding": "max_length", "max_length": 40, "truncation": True},
                    {"truncation": True, "max_length": 1}, {"truncation": True, "max_length": 1, "padding": "max_length"},
                    {"truncation": True, "max_length": 1, "return_offsets_mapping": True}):
        assert plain(ours(texts[:12], **options)) == plain(theirs(texts[:12], **options)), options
        assert plain(ours(texts[0], **options)) == plain(theirs(texts[0], **options)), options
    for text in texts[:12]:
        for limit in (1, 2, 5):
            assert ours.encode(text, truncation=True, max_length=limit) == theirs.encode(text, truncation=True, max_length=limit)


PADDING_SIDES = [("right", "right"), ("left", "left"), ("left", "right")]


def check_padded_tensors(ours, theirs, padding_side, truncation_side):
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


def check_decode_and_batch_decode(ours, theirs):
    sequences = [theirs.encode(t) for t in texts_for(ours)]
    specials = sorted(set(theirs.all_special_ids))
    sequences += [specials, specials[:1] + sequences[0] + specials[-1:], [specials[0], specials[0]]]
    for skip in (False, True):
        for ids in sequences:
            assert ours.decode(ids, skip_special_tokens=skip) == theirs.decode(ids, skip_special_tokens=skip), ids
            assert ours.decode(np.array(ids, dtype=np.int64), skip_special_tokens=skip) == theirs.decode(ids, skip_special_tokens=skip)
        assert ours.batch_decode(sequences, skip_special_tokens=skip) == theirs.batch_decode(sequences, skip_special_tokens=skip)


SPECIAL_TOKEN_SETTINGS = ("bos_token", "eos_token", "pad_token", "unk_token", "bos_token_id", "eos_token_id",
                          "pad_token_id", "unk_token_id")


def check_tokens_and_back(ours, theirs):
    for text in texts_for(ours)[:40]:
        ids = theirs.encode(text)
        tokens = theirs.convert_ids_to_tokens(ids)
        assert ours.convert_ids_to_tokens(ids) == tokens
        assert ours.convert_tokens_to_ids(tokens) == theirs.convert_tokens_to_ids(tokens) == ids
    assert ours.vocab_size == theirs.vocab_size and len(ours) == len(theirs)
    assert ours.get_vocab() == theirs.get_vocab()
    assert ours.special_tokens_map == theirs.special_tokens_map
    assert ours.all_special_tokens == theirs.all_special_tokens and ours.all_special_ids == theirs.all_special_ids
    for attr in SPECIAL_TOKEN_SETTINGS:
        assert getattr(ours, attr) == getattr(theirs, attr), attr


def check_split_special_tokens(ours, theirs):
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


def check_chat_template(ours, theirs):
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


def check_offsets(ours, theirs):
    texts = texts_for(ours)
    texts += [unicodedata.normalize("NFD", t) for t in texts]
    for text in texts:
        got = ours(text, return_offsets_mapping=True)
        want = theirs(text, return_offsets_mapping=True)
        assert plain(got) == plain(want), text
    for options in ({"padding": True}, {"padding": "max_length", "truncation": True, "max_length": 6}):
        got = ours(texts[:12], return_offsets_mapping=True, **options)
        assert plain(got) == plain(theirs(texts[:12], return_offsets_mapping=True, **options)), options
