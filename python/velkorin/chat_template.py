"""Chat templates: the Jinja templates of tokenizer_config.json (or chat_template.jinja),
rendered the way transformers renders them, so that the prompt text is the same character
for character.

The environment is jinja2's immutable sandbox with trim_blocks and lstrip_blocks, the
loop-control extension, a `{% generation %}` block (transformers marks assistant turns with
it; here it renders its body), the filter `tojson` with transformers' defaults (no ASCII
escaping, keys in their order) and the globals `raise_exception` and `strftime_now`.
"""

from __future__ import annotations

import datetime
import functools
import json
from typing import Any

__all__ = ["render_chat_template"]


def _tojson(value: Any, ensure_ascii: bool = False, indent: int | None = None, separators=None, sort_keys: bool = False) -> str:
    return json.dumps(value, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


def _strftime_now(format: str) -> str:
    return datetime.datetime.now().strftime(format)


@functools.lru_cache(maxsize=64)
def _compiled(source: str):
    try:
        import jinja2
        from jinja2 import nodes
        from jinja2.ext import Extension, loopcontrols
        from jinja2.sandbox import ImmutableSandboxedEnvironment
    except ImportError:
        raise ValueError("chat templates require jinja2 (pip install jinja2)") from None

    class GenerationBlock(Extension):
        tags = {"generation"}

        def parse(self, parser):
            lineno = next(parser.stream).lineno
            body = parser.parse_statements(("name:endgeneration",), drop_needle=True)
            return nodes.Scope(body, lineno=lineno)

    def raise_exception(message: str):
        raise jinja2.exceptions.TemplateError(message)

    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[GenerationBlock, loopcontrols])
    env.filters["tojson"] = _tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = _strftime_now
    return env.from_string(source)


def render_chat_template(source: str, **variables: Any) -> str:
    """The template's text for these variables (messages, add_generation_prompt, the
    special tokens, tools, documents and whatever else the caller passes)."""
    return _compiled(source).render(**variables)
