"""A run's budget: the tokens and the cost it may spend, what each model call cost, and the
least that the next call will take."""

from __future__ import annotations

from dataclasses import replace

from ._types import Prices, Usage

__all__ = ["Budget"]


class Budget:
    """`max_tokens_total` (counted as `Usage.total_tokens`) and `max_cost` (in the currency of
    `prices`, which it needs) bound a run; `prices` alone only fills in the cost."""

    def __init__(self, prices: Prices | None = None, max_tokens_total: int | None = None,
                 max_cost: float | None = None) -> None:
        if prices is not None and not isinstance(prices, Prices):
            raise TypeError(f"prices must be a quorvel.Prices, got {type(prices).__name__}")
        if max_tokens_total is not None and (isinstance(max_tokens_total, bool) or not isinstance(max_tokens_total, int)
                                             or max_tokens_total <= 0):
            raise ValueError(f"max_tokens_total must be an integer above 0, or None; got {max_tokens_total!r}")
        if max_cost is not None:
            if isinstance(max_cost, bool) or not isinstance(max_cost, (int, float)) or not max_cost > 0:
                raise ValueError(f"max_cost must be a number above 0, or None; got {max_cost!r}")
            if prices is None:
                raise ValueError("max_cost needs prices: Agent(..., prices=quorvel.Prices({...}), max_cost=...)")
        self.prices = prices
        self.max_tokens_total = max_tokens_total
        self.max_cost = max_cost

    def __bool__(self) -> bool:
        """Whether there is a bound to keep."""
        return self.max_tokens_total is not None or self.max_cost is not None

    def priced(self, model: str, usage: Usage, input_counts_cache: bool) -> Usage:
        """`usage` with its cost, when there are prices and the call did not bring its own."""
        if self.prices is None or usage.cost is not None:
            return usage
        return replace(usage, cost=self.prices.cost(model, usage, input_counts_cache=input_counts_cache))

    def ahead(self, model: str, usage: Usage, input_counts_cache: bool) -> Usage:
        """The least that the next call takes after a call that used `usage`: its prompt holds at
        least that call's prompt and reply. Its tokens are known where the API counts the cached
        tokens in its input, or no cache is in use; its cost, at the cheaper of the input and
        cache-read prices."""
        cached = usage.cache_read_tokens + usage.cache_write_tokens
        prompt = usage.input_tokens + (0 if input_counts_cache else cached) + usage.output_tokens
        row = self.prices.table.get(model) if self.prices is not None else None
        return Usage(input_tokens=prompt if input_counts_cache or not cached else 0,
                     cost=None if row is None else prompt * min(row["input"], row["cache_read"]) / 1e6)

    def passed(self, spent: Usage) -> str | None:
        """The bound that `spent` passes ("max_cost=0.5"), or None."""
        if self.max_tokens_total is not None and spent.total_tokens > self.max_tokens_total:
            return f"max_tokens_total={self.max_tokens_total:,}"
        if self.max_cost is not None and (spent.cost or 0.0) > self.max_cost:
            return f"max_cost={self.max_cost:g}"
        return None
