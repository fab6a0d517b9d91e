"""`quorvel "task"`: run an agent on a task from the command line."""

from __future__ import annotations

import argparse
import importlib.util
import os
import shlex
import sys
import threading
from collections.abc import Callable, Mapping
from typing import Any, TextIO

from . import events
from ._confirm import confirming_engine, describe_call

APIS = ("anthropic", "openai-chat", "openai-responses")
SYSTEM_PROMPT = (
    "You are a capable software agent. Use the tools to inspect and change files and to run "
    "commands in the working directory {cwd}, then answer the user's task concisely."
)


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="quorvel", description="Run an agent with the built-in tools on a task, in the working directory.")
    parser.add_argument("task", nargs="+", help="the task, in words")
    parser.add_argument("--model", default=os.environ.get("QUORVEL_MODEL"),
                        help="model name (default: $QUORVEL_MODEL)")
    parser.add_argument("--api", choices=APIS, default=os.environ.get("QUORVEL_API") or None,
                        help="model API (default: $QUORVEL_API, else the one whose key or base URL is set, "
                             "else the one whose client library is installed)")
    parser.add_argument("--base-url", help="API base URL, e.g. a local OpenAI-compatible server")
    parser.add_argument("--mcp", action="append", default=[], metavar="CMD",
                        help='an MCP server to start, as one command line ("cmd args"); repeatable')
    parser.add_argument("--mcp-url", action="append", default=[], metavar="URL",
                        help="an MCP server over HTTP; repeatable")
    parser.add_argument("--max-turns", type=int, default=50, help="tool-using turns allowed (default 50)")
    parser.add_argument("--cwd", help="working directory for the tools")
    parser.add_argument("--yes", action="store_true", help="run Write, Edit and Bash without asking")
    parser.add_argument("--sandbox", action="store_true",
                        help="confine the tools to the working directory (and /tmp for writing); "
                             "no network for Bash and MCP stdio servers")
    args = parser.parse_args(argv)
    if args.api is not None and args.api not in APIS:
        parser.error(f"QUORVEL_API must be one of {', '.join(APIS)}")
    try:
        args.api = pick_api(args.api, os.environ)
    except ValueError as e:
        parser.error(str(e))
    if not args.model:
        parser.error("--model is required (or set QUORVEL_MODEL)")
    return args


def pick_api(requested: str | None, environ: Mapping[str, str],
             installed: Callable[[str], bool] | None = None) -> str:
    """The model API to use: the one asked for; else the one whose key (or OpenAI base URL)
    is set; else the one whose client library is installed. Two that fit are an error."""
    if requested:
        return requested
    families = {"openai-chat": "openai", "anthropic": "anthropic"}
    by_setting = [api for api, names in (("openai-chat", ("OPENAI_API_KEY", "OPENAI_BASE_URL")),
                                         ("anthropic", ("ANTHROPIC_API_KEY",)))
                  if any(environ.get(name) for name in names)]
    if len(by_setting) == 2:
        raise ValueError("both an OpenAI setting (OPENAI_API_KEY/OPENAI_BASE_URL) and ANTHROPIC_API_KEY are set: "
                         "pick one with --api openai-chat, --api openai-responses or --api anthropic")
    if by_setting:
        return by_setting[0]
    if installed is None:
        installed = lambda module: importlib.util.find_spec(module) is not None  # noqa: E731
    by_library = [api for api, module in families.items() if installed(module)]
    if len(by_library) == 2:
        raise ValueError("both the openai and the anthropic packages are installed and no key is set: "
                         "pick one with --api openai-chat, --api openai-responses or --api anthropic")
    if not by_library:
        raise ValueError('no model client library is installed: pip install "quorvel[openai]" or "quorvel[anthropic]"')
    return by_library[0]


def make_model(api: str, model: str, base_url: str | None) -> Any:
    from . import models

    kwargs: dict[str, Any] = {}
    if base_url:
        kwargs["base_url"] = base_url
    if api == "anthropic":
        return models.Anthropic(model, **kwargs)
    if base_url and not os.environ.get("OPENAI_API_KEY"):
        kwargs["api_key"] = "none"  # local servers take no key; the library insists on one
    return (models.OpenAIChat if api == "openai-chat" else models.OpenAIResponses)(model, **kwargs)


class Spinner:
    """A spinner on a terminal while the model thinks."""

    FRAMES = "|/-\\"

    def __init__(self, out: TextIO) -> None:
        self.out = out
        self.stop_event = threading.Event()
        self.thread: threading.Thread | None = None

    def start(self) -> None:
        if not self.out.isatty() or self.thread is not None:
            return
        self.stop_event.clear()
        self.thread = threading.Thread(target=self._spin, daemon=True)
        self.thread.start()

    def _spin(self) -> None:
        n = 0
        while not self.stop_event.wait(0.1):
            self.out.write(f"\r{self.FRAMES[n % 4]} thinking")
            self.out.flush()
            n += 1

    def stop(self) -> None:
        if self.thread is None:
            return
        self.stop_event.set()
        self.thread.join()
        self.thread = None
        self.out.write("\r\x1b[K")
        self.out.flush()


class Reporter:
    """Prints each tool call as it starts and ends."""

    def __init__(self, out: TextIO) -> None:
        self.out = out
        self.spinner = Spinner(out)

    def __call__(self, event: events.Event) -> None:
        if isinstance(event, events.ModelRequest):
            self.spinner.start()
            return
        self.spinner.stop()
        who = f"[{event.agent}] " if getattr(event, "agent", "") else ""
        if isinstance(event, events.ToolCall):
            shown = describe_call(event.name, event.input if isinstance(event.input, dict) else {})
            self.say(f"{who}-> {event.name} {_line(shown)}")
        elif isinstance(event, events.ToolResult):
            mark = "error" if event.is_error or event.content.startswith("Error") else "ok"
            self.say(f"{who}<- {event.name} {mark} ({event.seconds:.1f} s): {_line(event.content)}")

    def say(self, line: str) -> None:
        self.spinner.stop()
        print(line, file=self.out, flush=True)


def _line(text: str, width: int = 100) -> str:
    text = text.replace("\n", " ")
    return text if len(text) <= width else text[:width] + "..."


def ask_on_terminal(reporter: Reporter, assume_yes: bool) -> Any:
    def ask(name: str, tool_input: dict[str, Any]) -> bool:
        if assume_yes:
            return True
        if not sys.stdin.isatty():
            return False  # nobody to ask: only --yes lets these run
        reporter.spinner.stop()
        answer = input(f"Allow {name}: {_line(describe_call(name, tool_input))} ? [y/N] ")
        return answer.strip().lower() in ("y", "yes")
    return ask


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    err = sys.stderr
    reporter = Reporter(err)
    try:
        if args.cwd:
            os.chdir(args.cwd)
        from .agent import Agent

        model = make_model(args.api, args.model, args.base_url)
        engine = confirming_engine(SYSTEM_PROMPT.format(cwd=os.getcwd()), ask_on_terminal(reporter, args.yes))
        if args.sandbox:
            from _quorvel import Sandbox

            engine.sandbox = Sandbox(os.getcwd())  # before the MCP servers start, so they run in it
        for n, command in enumerate(args.mcp, start=1):
            command_line: list[str | bytes] = list(shlex.split(command))
            engine.add_mcp_server(f"mcp{n}", command_line)
        for n, url in enumerate(args.mcp_url, start=len(args.mcp) + 1):
            engine.add_mcp_server(f"mcp{n}", url)
        agent = Agent(model, engine=engine, max_turns=args.max_turns, on_event=reporter)
        result = agent.run(" ".join(args.task))
    except KeyboardInterrupt:
        reporter.say("quorvel: interrupted")
        return 130
    except Exception as e:  # the model API, an MCP server, a missing extra
        reporter.say(f"quorvel: error: {e}")
        return 1
    finally:
        reporter.spinner.stop()
    if result.answer is None:
        reporter.say(f"quorvel: no answer (stopped: {result.stop_reason})")
        return 1
    print(result.answer, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
