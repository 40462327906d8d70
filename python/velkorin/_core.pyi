"""Type stubs of the native module velkorin._core."""

from collections.abc import Sequence
from typing import Final, Literal, TypedDict, overload, type_check_only

from typing_extensions import Buffer, disjoint_base

import numpy as np
import numpy.typing as npt

__version__: Final[str]
__all__ = ["Tokenizer", "__version__"]

class _PaddedBatch(TypedDict):
    """`encode_batch`: uint32 ids and uint8 mask; `encode_special_padded`: both int64.
    Both arrays have shape (rows, width)."""

    input_ids: npt.NDArray[np.uint32] | npt.NDArray[np.int64]
    attention_mask: npt.NDArray[np.uint8] | npt.NDArray[np.int64]

@type_check_only
class DecodeStream:
    """What `Tokenizer.decode_stream` returns (the class is not a module attribute)."""

    @property
    def skip_special_tokens(self) -> bool: ...
    def step(self, id: int | Sequence[int], /) -> str | None:
        """The text the ids add, or None while it would end inside a character."""

@disjoint_base
class Tokenizer:
    """A byte-pair-encoding model loaded from a tokenizer.json.

    Construction refuses, with ValueError and the reason, a model whose tokenization it
    cannot reproduce exactly. Every method may run on many threads at once; the work runs
    with the interpreter lock released.
    """

    def __new__(cls, path: str) -> Tokenizer: ...
    def __reduce__(self) -> tuple[type[Tokenizer], tuple[str]]: ...
    @staticmethod
    def from_pretrained(repo_id: str, revision: str | None = None) -> Tokenizer: ...
    @staticmethod
    def from_tiktoken(name: str) -> Tokenizer: ...
    def encode_ordinary(self, text: str) -> list[int]: ...
    def encode_ordinary_no_prefix(self, text: str) -> list[int]: ...
    def set_special_tokens(
        self,
        contents: Sequence[str],
        ids: Sequence[int],
        lstrip: Sequence[bool],
        rstrip: Sequence[bool],
        scheme: int,
    ) -> None: ...
    def encode_special(self, text: str) -> list[int]: ...
    def encode_special_batch(self, texts: Sequence[str], num_threads: int = 0) -> list[list[int]]: ...
    def encode_to_bytes(self, text: str) -> bytes:
        """Ids as native-endian uint32: `numpy.frombuffer(buf, dtype=numpy.uint32)`."""
    def _encode_ordinary_stream(self, text: str) -> list[int]: ...
    def _encode_ordinary_scan(self, text: str) -> list[int]: ...
    def count_tokens(self, text: str) -> int: ...
    def encode_with_offsets(self, text: str) -> tuple[list[int], list[tuple[int, int]]]:
        """Ids and the byte span (start, end) of each in the UTF-8 of `text`; byte-level models only."""
    def encode_ordinary_batch(self, texts: Sequence[str], num_threads: int = 0) -> list[list[int]]: ...
    def count_tokens_batch(self, texts: Sequence[str], num_threads: int = 0) -> list[int]: ...
    def encode_batch(
        self,
        texts: Sequence[str],
        max_length: int | None = None,
        pad_id: int = 0,
        num_threads: int = 0,
    ) -> _PaddedBatch: ...
    def encode_special_padded(
        self,
        texts: Sequence[str],
        prefix: Sequence[int],
        suffix: Sequence[int],
        max_length: int | None = None,
        pad_id: int = 0,
        truncation: bool = False,
        pad_to_max: bool = False,
        pad_left: bool = False,
        trunc_left: bool = False,
        num_threads: int = 0,
    ) -> _PaddedBatch: ...
    def decode_batch(self, sequences: Sequence[Sequence[int]], num_threads: int = 0) -> list[str]: ...
    def decode(self, tokens: Sequence[int]) -> str: ...
    def decode_array(self, tokens: Buffer) -> str:
        """Decode a C-contiguous buffer of uint32 ids (numpy array, array.array('I'), ...)."""
    def decode_stream(self, ids: Sequence[int] | None = None, skip_special_tokens: bool = False) -> DecodeStream: ...
    def step_decode_streams(
        self, streams: Sequence[DecodeStream], ids: Sequence[int]
    ) -> list[str | None | ValueError]: ...
    def encode_with_spans(self, text: str, byte_offsets: bool = False) -> tuple[list[int], list[tuple[int, int]]]:
        """The ids of encode_ordinary and each token's span of `text`, for every model."""
    def encode_special_with_spans(
        self, text: str, byte_offsets: bool = False
    ) -> tuple[list[int], list[tuple[int, int]]]: ...
    @overload
    def encode_with_spans_batch(
        self,
        texts: Sequence[str],
        byte_offsets: bool = False,
        special_tokens: bool = False,
        num_threads: int = 0,
        flat: Literal[False] = False,
    ) -> list[tuple[list[int], list[tuple[int, int]]]]: ...
    @overload
    def encode_with_spans_batch(
        self,
        texts: Sequence[str],
        byte_offsets: bool = False,
        special_tokens: bool = False,
        num_threads: int = 0,
        *,
        flat: Literal[True],
    ) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
    @property
    def n_vocab(self) -> int: ...
    def __len__(self) -> int: ...
