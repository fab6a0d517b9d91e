"""Confirmation before the built-in tools that change things run.

The engine is built with `tools=False` and each built-in tool is registered again as a
stand-in that asks first where it must, then runs the real tool on a private engine.
This file is the one place that knows it: a permission hook can replace it.
"""

from __future__ import annotations

import json
from collections.abc import Callable
from typing import Any

from _quorvel import Engine, ToolBase, default_tools

ASKED = ("Write", "Edit", "Bash")
DECLINED = "Error: the user declined this call."

Ask = Callable[[str, dict[str, Any]], bool]


class _StandIn(ToolBase):
    def __init__(self, schema: dict[str, Any], runner: Engine, ask: Ask | None) -> None:
        super().__init__()
        self._schema = schema
        self._runner = runner
        self._ask = ask

    def name(self) -> str:
        return str(self._schema["name"])

    def description(self) -> str:
        return str(self._schema["description"])

    def input_schema(self) -> Any:
        return self._schema["input_schema"]

    def call(self, input: Any) -> str:
        if self._ask is not None and not self._ask(self.name(), input):
            return DECLINED
        runner = self._runner
        runner.reset()
        runner.step([{"type": "tool_use", "id": "call", "name": self.name(), "input": input}])
        return str(runner.messages[-1]["content"][0]["content"])


def confirming_engine(system_prompt: str, ask: Ask) -> tuple[Engine, list[ToolBase]]:
    """An engine whose Write, Edit and Bash run only when `ask(name, input)` says yes.

    The engine holds no Python tool alive: keep the returned tools as long as the engine.
    """
    engine = Engine(system_prompt, tools=False)
    runner = Engine(tools=True)
    tools = [_StandIn(schema, runner, ask if schema["name"] in ASKED else None) for schema in default_tools()]
    for tool in tools:
        engine.register_tool(tool)
    return engine, list(tools)


def describe_call(name: str, tool_input: dict[str, Any]) -> str:
    """A short line saying what a call would do."""
    if name == "Bash":
        return str(tool_input.get("command", ""))
    if name in ("Write", "Edit", "Read"):
        return str(tool_input.get("file_path", ""))
    return json.dumps(tool_input, ensure_ascii=False)
