"""Models loaded by name from the model hub, as users load them: velkorin.AutoTokenizer against
transformers' AutoTokenizer (the checks of transformers_oracle.py), the core Tokenizer against
the tokenizers library on the same files, and the refusal of models that are not BPE.

Only tokenizer files are downloaded (no weights), into the usual huggingface_hub cache. Where
the hub cannot be reached (no network, HF_HUB_OFFLINE set with nothing cached) every test
skips at once, saying so; a model the hub does not serve skips on its own. `make test` runs
this file in both venvs: the tokenizers comparisons run in the main one, the transformers
ones in .venv-hf.
"""

from __future__ import annotations

import functools
import os
import urllib.request

import pytest

import transformers_oracle as check
from velkorin import AutoTokenizer, Tokenizer

os.environ.setdefault("TRANSFORMERS_VERBOSITY", "error")

BPE_MODELS = [
    "openai-community/gpt2",
    "distilbert/distilgpt2",
    "FacebookAI/roberta-base",
    "facebook/bart-large-cnn",
    "openai/whisper-tiny",
    "HuggingFaceTB/SmolLM2-135M-Instruct",
]
# Models of other kinds, and the model type their refusal names.
OTHER_MODELS = {
    "google-bert/bert-base-uncased": "WordPiece",
    "google-t5/t5-small": "Unigram",
    "FacebookAI/xlm-roberta-base": "Unigram",
}
PROBE = ("openai-community/gpt2", "tokenizer_config.json")


@functools.cache
def hub_unreachable() -> str | None:
    """Why the hub cannot be used here, or None. One request with a ten-second limit first:
    huggingface_hub itself retries a refused connection for half a minute."""
    try:
        import huggingface_hub
    except ImportError:
        return "huggingface_hub is not installed"
    from huggingface_hub import constants

    if not constants.HF_HUB_OFFLINE:
        try:
            urllib.request.urlopen(urllib.request.Request(huggingface_hub.hf_hub_url(*PROBE), method="HEAD"), timeout=10)
        except OSError as e:  # refused, timed out, or an HTTP error
            return f"the model hub cannot be reached at {constants.ENDPOINT} ({e})"
    try:  # offline, the files may be in the cache
        huggingface_hub.hf_hub_download(*PROBE)
    except Exception as e:
        return f"the model hub cannot be reached and {PROBE[0]} is not in the cache ({type(e).__name__})"
    return None


def tokenizer_file(repo: str) -> str:
    """The repo's tokenizer.json, or a skip: the hub is unreachable or does not serve it."""
    reason = hub_unreachable()
    if reason:
        pytest.skip(reason)
    import huggingface_hub
    from huggingface_hub.errors import HfHubHTTPError, RepositoryNotFoundError

    try:
        return huggingface_hub.hf_hub_download(repo, "tokenizer.json")
    except (RepositoryNotFoundError, HfHubHTTPError) as e:  # 403 or 404: not served this session
        pytest.skip(f"the hub does not serve {repo} here ({type(e).__name__})")


@functools.cache
def pair(repo: str) -> tuple:
    tokenizer_file(repo)
    pytest.importorskip("transformers", reason="transformers is not installed here; make test runs these in .venv-hf")
    return check.load_pair(repo)


# ---- the core Tokenizer against the tokenizers library, on the repo's tokenizer.json ----

@pytest.mark.parametrize("repo", BPE_MODELS)
def test_core_ids_equal_the_tokenizers_library(repo):
    tokenizers = pytest.importorskip("tokenizers")
    path = tokenizer_file(repo)
    theirs = tokenizers.Tokenizer.from_file(path)
    theirs = theirs if hasattr(theirs, "encode") else theirs.compile()  # the 1.x bindings encode compiled
    ours = Tokenizer(path)
    texts = check.corpus_texts()
    want = [e.ids for e in theirs.encode_batch(texts, add_special_tokens=False)]
    assert [ours.encode_ordinary(t) for t in texts] == [theirs.encode(t, add_special_tokens=False).ids for t in texts]
    assert ours.encode_ordinary_batch(texts) == want
    assert ours.decode_batch(want) == [theirs.decode(ids, skip_special_tokens=False) for ids in want]
    # Tokenizer.from_pretrained finds the same file by the repo's name.
    assert Tokenizer.from_pretrained(repo).encode_ordinary_batch(texts) == want


@pytest.mark.parametrize("repo, kind", OTHER_MODELS.items())
def test_models_that_are_not_bpe_are_refused_at_load(repo, kind):
    tokenizer_file(repo)
    with pytest.raises(ValueError, match=f'^unsupported model type "{kind}"'):
        AutoTokenizer.from_pretrained(repo)


# ---- velkorin.AutoTokenizer against transformers' AutoTokenizer, both given the repo's name ----

hub = pytest.mark.parametrize("repo", BPE_MODELS)


@hub
def test_encode(repo):
    check.check_encode(*pair(repo))


@hub
def test_call_on_one_text_and_a_batch(repo):
    check.check_call_on_one_text_and_a_batch(*pair(repo))


@hub
@pytest.mark.parametrize("padding_side, truncation_side", check.PADDING_SIDES)
def test_padded_tensors(repo, padding_side, truncation_side):
    check.check_padded_tensors(*pair(repo), padding_side, truncation_side)


@hub
def test_decode_and_batch_decode(repo):
    check.check_decode_and_batch_decode(*pair(repo))


@hub
def test_tokens_and_back(repo):
    ours, theirs = pair(repo)
    check.check_tokens_and_back(ours, theirs)
    assert ours.all_special_tokens == theirs.all_special_tokens
    assert ours.model_max_length == theirs.model_max_length


@hub
def test_offsets(repo):
    check.check_offsets(*pair(repo))


@hub
def test_chat_template(repo):
    ours, theirs = pair(repo)
    if theirs.chat_template is None:
        assert ours.chat_template is None
        pytest.skip(f"{repo} has no chat template")
    check.check_chat_template(ours, theirs)
    check.check_split_special_tokens(ours, theirs)
