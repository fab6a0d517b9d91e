"""The values a model hands back, and the conversion of client-library objects."""

from __future__ import annotations

from collections.abc import Mapping
from contextvars import ContextVar
from dataclasses import dataclass, field
from typing import Any

__all__ = ["ModelError", "ModelTimeout", "Reply", "Usage", "to_plain"]

MODEL_TIMEOUT: ContextVar[float | None] = ContextVar("quorvel_model_timeout", default=None)
"""Seconds that each model call of the running agent may take in all (`Agent(model_timeout=...)`)."""


class ModelError(RuntimeError):
    """A model call that gave no usable reply: a failed or unfinished response, a reply
    too large to hold."""


class ModelTimeout(ModelError, TimeoutError):
    """A model call that ran past the agent's `model_timeout`."""


@dataclass
class Usage:
    """Tokens used by one model call, or by all the calls of a run.

    `input_tokens` is the API's own count: the OpenAI APIs count the cached tokens in it, the
    messages API does not. `cache_read_tokens` were read from the prompt cache,
    `cache_write_tokens` written to it (where the API reports them).
    """

    input_tokens: int = 0
    output_tokens: int = 0
    cache_read_tokens: int = 0
    cache_write_tokens: int = 0

    def __add__(self, other: Usage) -> Usage:
        return Usage(self.input_tokens + other.input_tokens, self.output_tokens + other.output_tokens,
                     self.cache_read_tokens + other.cache_read_tokens,
                     self.cache_write_tokens + other.cache_write_tokens)


@dataclass
class Reply:
    """One model reply.

    `content` holds plain content blocks, ready for `Engine.step`. `stop_reason` is
    "end", "tool_use", "max_tokens", "refused", or the API's own value for anything else.
    """

    content: list[dict[str, Any]]
    stop_reason: str | None = None
    usage: Usage = field(default_factory=Usage)


def to_plain(value: Any) -> Any:
    """Return `value` as plain dicts, lists and scalars.

    Client-library objects are replaced by what `model_dump(mode="json", exclude_none=True)`
    (pydantic models) or `to_dict()` returns; dicts, lists and tuples are walked. Anything
    else is returned unchanged, and `Engine.step` would store its str() text.
    """
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    if isinstance(value, Mapping):
        return {key: to_plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_plain(item) for item in value]
    dump = getattr(value, "model_dump", None)
    if callable(dump):
        try:
            dumped = dump(mode="json", exclude_none=True)
        except TypeError:  # a model_dump without these keywords
            dumped = dump()
        return to_plain(dumped)
    to_dict = getattr(value, "to_dict", None)
    if callable(to_dict):
        return to_plain(to_dict())
    return value
