"""What an Agent reports to its `on_event` callback while it runs.

`agent` names who acted: "" for the agent itself, the registered name for a sub-agent.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from ._types import Usage


@dataclass(frozen=True, slots=True)
class ModelRequest:
    agent: str
    messages: int  # messages sent
    tools: int  # tools offered


@dataclass(frozen=True, slots=True)
class ModelReply:
    agent: str
    stop_reason: str | None
    usage: Usage
    seconds: float


@dataclass(frozen=True, slots=True)
class ToolCall:
    agent: str
    id: str
    name: str
    input: Any


@dataclass(frozen=True, slots=True)
class ToolResult:
    """`seconds` runs from the start of the step that ran the call to its result."""

    agent: str
    id: str
    name: str
    content: str
    is_error: bool
    seconds: float


Event = ModelRequest | ModelReply | ToolCall | ToolResult
