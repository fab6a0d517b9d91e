"""The values a model hands back, and the conversion of client-library objects."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from contextvars import ContextVar
from dataclasses import dataclass, field
from typing import Any

__all__ = ["ModelError", "ModelTimeout", "Prices", "Reply", "Usage", "to_plain"]

MODEL_TIMEOUT: ContextVar[float | None] = ContextVar("quorvel_model_timeout", default=None)
"""Seconds that each model call of the running agent may take in all (`Agent(model_timeout=...)`)."""

ON_TEXT: ContextVar[Callable[[str], None] | None] = ContextVar("quorvel_on_text", default=None)
"""Where the running agent takes the text of a streamed reply as it arrives (its `TextDelta` events)."""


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
    `cache_write_tokens` written to it (where the API reports them). `reasoning_tokens` are
    the part of `output_tokens` spent thinking, where the API reports it. `requests` counts
    the model calls. `cost` is in the currency of the `Prices` the agent was given, and None
    without them (or when no call's model had a price).
    """

    input_tokens: int = 0
    output_tokens: int = 0
    cache_read_tokens: int = 0
    cache_write_tokens: int = 0
    reasoning_tokens: int = 0
    requests: int = 0
    cost: float | None = None

    def __add__(self, other: Usage) -> Usage:
        cost = None if self.cost is None and other.cost is None else (self.cost or 0.0) + (other.cost or 0.0)
        return Usage(self.input_tokens + other.input_tokens, self.output_tokens + other.output_tokens,
                     self.cache_read_tokens + other.cache_read_tokens,
                     self.cache_write_tokens + other.cache_write_tokens,
                     self.reasoning_tokens + other.reasoning_tokens, self.requests + other.requests, cost)

    @property
    def total_tokens(self) -> int:
        """Every token billed: input, output and the cache's (counted once whatever the API)."""
        return self.input_tokens + self.output_tokens + self.cache_write_tokens


_PRICE_KEYS = ("input", "output", "cache_read", "cache_write")


class Prices:
    """Prices per million tokens, per model name, as the user's provider bills them:

        Prices({"my-model": {"input": 3.0, "output": 15.0, "cache_read": 0.3, "cache_write": 3.75}})

    `cache_read` and `cache_write` default to `input`. No prices ship with quorvel: they change.
    """

    def __init__(self, table: Mapping[str, Mapping[str, float]]) -> None:
        if not isinstance(table, Mapping):
            raise TypeError(f"Prices takes a mapping of model name -> prices, got {type(table).__name__}")
        self.table: dict[str, dict[str, float]] = {}
        for model, prices in table.items():
            if not isinstance(model, str) or not isinstance(prices, Mapping):
                raise TypeError(f"Prices: {model!r} must map a model name to a mapping of prices")
            unknown = set(prices) - set(_PRICE_KEYS)
            if unknown:
                raise ValueError(f"Prices: {model!r} has unknown keys {sorted(unknown)}; the keys are {_PRICE_KEYS}")
            row: dict[str, float] = {}
            for key in _PRICE_KEYS:
                value = prices.get(key, prices.get("input") if key.startswith("cache") else None)
                if value is None and key in ("input", "output"):
                    raise ValueError(f"Prices: {model!r} needs {key!r}")
                if isinstance(value, bool) or not isinstance(value, (int, float)) or not value >= 0:
                    raise ValueError(f"Prices: {model!r} {key!r} must be a number of 0 or more, got {value!r}")
                row[key] = float(value)
            self.table[model] = row

    def cost(self, model: str, usage: Usage, *, input_counts_cache: bool = False) -> float | None:
        """What `usage` cost on `model`, or None for a model without a price.

        `input_counts_cache`: the API counts the cached tokens inside `input_tokens` (the OpenAI
        APIs do), so they are billed at the cache price rather than twice.
        """
        row = self.table.get(model)
        if row is None:
            return None
        fresh = usage.input_tokens - (usage.cache_read_tokens + usage.cache_write_tokens if input_counts_cache else 0)
        return (max(fresh, 0) * row["input"] + usage.output_tokens * row["output"]
                + usage.cache_read_tokens * row["cache_read"] + usage.cache_write_tokens * row["cache_write"]) / 1e6

    def __repr__(self) -> str:
        return f"Prices({self.table!r})"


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
