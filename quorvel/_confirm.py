"""Confirmation before the built-in tools that change things run, through the engine's
permission hook."""

from __future__ import annotations

import json
from collections.abc import Callable
from typing import Any

from _quorvel import Engine

ASKED = ("Write", "Edit", "Bash")
DECLINED = "the user declined this call."

Ask = Callable[[str, dict[str, Any]], bool]


def confirming_engine(system_prompt: str, ask: Ask) -> Engine:
    """An engine whose Write, Edit and Bash run only when `ask(name, input)` says yes."""
    engine = Engine(system_prompt)

    def permission(name: str, tool_input: Any) -> bool | str:
        if name not in ASKED or ask(name, tool_input):
            return True
        return DECLINED

    engine.permission = permission
    return engine


def describe_call(name: str, tool_input: dict[str, Any]) -> str:
    """A short line saying what a call would do."""
    if name == "Bash":
        return str(tool_input.get("command", ""))
    if name in ("Write", "Edit", "Read"):
        return str(tool_input.get("file_path", ""))
    return json.dumps(tool_input, ensure_ascii=False)
