"""velkorin: a fast byte-pair-encoding tokenizer for tokenizer.json models."""

from ._core import Tokenizer, __version__
from .auto import AutoTokenizer

__all__ = ["Tokenizer", "AutoTokenizer", "__version__"]
