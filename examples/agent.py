"""Run a real agent on a task: the default engine with its built-in tools, and a model
reached over HTTP through the adapter that the environment describes.

    export QUORVEL_API_URL=http://127.0.0.1:8080/v1/chat/completions
    export QUORVEL_MODEL=my-model
    export QUORVEL_API_KEY=...            # if the server needs one
    python examples/agent.py "List the Python files here and count their lines"

See examples/adapters.py for every setting. The tools act on the current directory
and run shell commands: run it where that is fine.
"""

from __future__ import annotations

import argparse
import os
import sys

import _quorvel as quorvel
from adapters import ConfigError, ModelAPIError, adapter_from_env

SYSTEM_PROMPT = (
    "You are a capable software agent. Use the tools to inspect and change files and to run "
    "commands in the working directory {cwd}, then answer the user's task concisely."
)


def describe(block, width):
    """One readable line for a content block."""
    kind = block.get("type") if isinstance(block, dict) else None
    if kind == "text":
        line = block.get("text", "")
    elif kind == "tool_use":
        line = f"-> {block.get('name')}({block.get('input', {})})"
    elif kind == "tool_result":
        flag = " [error]" if block.get("is_error") else ""
        line = f"<- {block.get('content')!r}{flag}"
    else:
        line = repr(block)
    line = line.replace("\n", "\\n")
    return line if len(line) <= width else line[:width] + "..."


def show(messages, width=160, out=sys.stdout):
    for message in messages:
        content = message["content"]
        if isinstance(content, str):
            content = [{"type": "text", "text": content}]
        elif not isinstance(content, list):
            content = [content]
        for block in content:
            print(f"{message['role']:>9}: {describe(block, width)}", file=out, flush=True)


def run(task, adapter, max_turns=30, out=sys.stdout):
    """Drive the step loop until the model answers without tool calls; returns the engine."""
    engine = quorvel.Engine(SYSTEM_PROMPT.format(cwd=os.getcwd()), max_turns=max_turns)
    engine.add("user", task)
    shown = 0
    while True:
        messages = engine.messages
        show(messages[shown:], out=out)
        shown = len(messages)
        if engine.step(adapter(engine.system_prompt, messages, engine.tool_schemas())):
            break
    show(engine.messages[shown:], out=out)
    return engine


def main(argv=None):
    parser = argparse.ArgumentParser(description="Run an agent on a task with a model reached over HTTP.")
    parser.add_argument("task", nargs="+", help="the task, in words")
    parser.add_argument("--max-turns", type=int, default=30, help="tool-using turns allowed (default 30)")
    args = parser.parse_args(argv)

    try:
        adapter = adapter_from_env()
    except ConfigError as e:
        print(f"agent.py: {e}", file=sys.stderr)
        return 2
    print(f"model: {adapter.model} via {adapter!r}\n")
    try:
        engine = run(" ".join(args.task), adapter, max_turns=args.max_turns)
    except ModelAPIError as e:
        print(f"\nagent.py: model call failed: {e}", file=sys.stderr)
        return 1
    except ValueError as e:  # the turn limit
        print(f"\nagent.py: stopped: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("\nagent.py: interrupted", file=sys.stderr)
        return 130
    print(f"\nanswer: {engine.last_answer}")
    print(f"(tool-using turns: {engine.turn_count})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
