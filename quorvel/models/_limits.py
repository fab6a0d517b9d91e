"""The bounds of one model call: its whole time and the size of its reply.

They are kept on the bytes the HTTP client reads, below whatever the client library makes
of them: a stream that never ends, or never ends a line, is cut off as surely as a reply
body that trickles in. The client's own time-outs are per read; each is shortened to the
time the call has left, so that a server that stops sending is cut off too.
"""

from __future__ import annotations

import sys
import time
from collections.abc import Iterator
from contextvars import ContextVar
from typing import Any

from .._types import ModelError, ModelTimeout

MAX_REPLY_BYTES = 64 << 20


class Limits:
    """The bounds of the call under way; the first one passed is kept as its failure."""

    def __init__(self, timeout: float | None, max_bytes: int = MAX_REPLY_BYTES) -> None:
        self.timeout = timeout
        self.deadline = None if timeout is None else time.monotonic() + timeout
        self.max_bytes = max_bytes
        self.failure: ModelError | None = None

    def left(self) -> float | None:
        return None if self.deadline is None else self.deadline - time.monotonic()

    def check(self, received: int = 0) -> None:
        if self.failure is None:
            left = self.left()
            if received > self.max_bytes:
                self.failure = ModelError(f"the model's reply is larger than {self.max_bytes >> 20} MiB; "
                                          "the call was ended")
            elif left is not None and left <= 0:
                self.failure = ModelTimeout(f"the model call took longer than model_timeout={self.timeout:g} s; "
                                            "it was ended")
        if self.failure is not None:
            raise self.failure

    def shorten(self, request: Any) -> None:
        """No single wait of the HTTP client outlasts the call's deadline."""
        left = self.left()
        timeouts = request.extensions.get("timeout")
        if left is None or not isinstance(timeouts, dict):
            return
        left = max(left, 0.001)
        for key in ("connect", "read", "write", "pool"):
            value = timeouts.get(key)
            timeouts[key] = left if value is None else min(value, left)


CURRENT: ContextVar[Limits | None] = ContextVar("quorvel_model_call", default=None)


def _on_request(request: Any) -> None:
    limits = CURRENT.get()
    if limits is not None:
        limits.check()  # a retry after the deadline is not sent
        limits.shorten(request)


def _on_response(response: Any) -> None:
    limits = CURRENT.get()
    if limits is None:
        return
    length = response.headers.get("content-length", "")
    if length.isdigit():
        limits.check(int(length))
    response.stream = _bounded_class(type(response))(response.stream, response.request, limits)


_BOUNDED: dict[type, type] = {}


def _bounded_class(response_type: type) -> type:
    """A byte stream of the HTTP library that made `response_type` (it checks the type)."""
    known = _BOUNDED.get(response_type)
    if known is not None:
        return known
    library = sys.modules[response_type.__module__.split(".")[0]]

    class Bounded(library.SyncByteStream):  # type: ignore[misc, name-defined]
        def __init__(self, inner: Any, request: Any, limits: Limits) -> None:
            self.inner = inner
            self.request = request
            self.limits = limits

        def __iter__(self) -> Iterator[bytes]:
            limits = self.limits
            limits.shorten(self.request)  # the client library may have set its own read time-out since
            received = 0
            for chunk in self.inner:
                received += len(chunk)
                limits.check(received)
                yield chunk

        def close(self) -> None:
            self.inner.close()

    _BOUNDED[response_type] = Bounded
    return Bounded


def install(client: Any) -> None:
    """Make the HTTP client under a client library's client keep the bounds of each call.

    Outside a model call the hooks do nothing, so a client shared with other code is not
    changed for it.
    """
    http = getattr(client, "_client", None)
    hooks = getattr(http, "event_hooks", None)
    if not isinstance(hooks, dict) or _on_request in hooks.get("request", []):
        return
    http.event_hooks = {"request": [*hooks.get("request", []), _on_request],  # type: ignore[union-attr]
                        "response": [*hooks.get("response", []), _on_response]}
