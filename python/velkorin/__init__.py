"""velkorin: a fast byte-pair-encoding tokenizer for tokenizer.json models."""

from ._core import Tokenizer, __version__

__all__ = ["Tokenizer", "__version__"]
