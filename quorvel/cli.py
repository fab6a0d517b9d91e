"""`quorvel "task"`: run an agent on a task from the command line."""

from __future__ import annotations

import argparse
import os
import re
import shlex
import shutil
import sys
import tempfile
import threading
import time
from typing import Any, TextIO

from . import events
from ._confirm import ASKED, confirming_engine, describe_call, change_preview
from ._visible import numbered, visible, wrap

APIS = ("anthropic", "openai-chat", "openai-responses")
SYSTEM_PROMPT = (
    "You are a capable software agent. Use the tools to inspect and change files and to run "
    "commands in the working directory {cwd}, then answer the user's task concisely."
)
# The model-API keys the CLI knows; with --api-key-env's variable, none reaches a child it starts.
API_KEY_VARIABLES = ("OPENAI_API_KEY", "ANTHROPIC_API_KEY")
MAX_RESULT_BYTES = 30_000


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="quorvel", description="Run an agent with the built-in tools on a task, in the working directory.")
    parser.add_argument("task", nargs="+", help="the task, in words")
    parser.add_argument("--model", default=os.environ.get("QUORVEL_MODEL"),
                        help="model name (default: $QUORVEL_MODEL)")
    parser.add_argument("--api", choices=APIS, default=os.environ.get("QUORVEL_API") or "anthropic",
                        help="model API (default: $QUORVEL_API, else anthropic)")
    parser.add_argument("--base-url", help="API base URL, e.g. a local OpenAI-compatible server")
    parser.add_argument("--api-key-env", metavar="NAME",
                        help="the environment variable that holds the API key (default: the client "
                             "library's own, OPENAI_API_KEY or ANTHROPIC_API_KEY)")
    parser.add_argument("--mcp", action="append", default=[], metavar="CMD",
                        help='an MCP server to start, as one command line ("cmd args"); repeatable')
    parser.add_argument("--mcp-url", action="append", default=[], metavar="URL",
                        help="an MCP server over HTTP; repeatable")
    parser.add_argument("--max-turns", type=int, default=50, help="tool-using turns allowed (default 50)")
    parser.add_argument("--max-result-bytes", type=int, default=MAX_RESULT_BYTES, metavar="N",
                        help=f"cut a longer tool result to its head and tail, the whole kept in a file "
                             f"(default {MAX_RESULT_BYTES:,}; 0: no cap)")
    parser.add_argument("--cwd", help="working directory for the tools")
    parser.add_argument("--yes", action="store_true",
                        help="run Write, Edit, Bash, WebFetch and reads outside the working directory "
                             "without asking")
    parser.add_argument("--sandbox", action="store_true",
                        help="confine the tools to the working directory (and /tmp for writing); "
                             "no network for Bash and MCP stdio servers")
    args = parser.parse_args(argv)
    if args.api not in APIS:
        parser.error(f"QUORVEL_API must be one of {', '.join(APIS)}")
    if not args.model:
        parser.error("--model is required (or set QUORVEL_MODEL)")
    if args.api_key_env is not None and not os.environ.get(args.api_key_env):
        parser.error(f"--api-key-env: the variable {args.api_key_env} is not set")
    if args.max_result_bytes < 0:
        parser.error("--max-result-bytes must be 0 (no cap) or more")
    return args


def make_model(api: str, model: str, base_url: str | None, api_key: str | None = None) -> Any:
    from . import models

    kwargs: dict[str, Any] = {}
    if base_url:
        kwargs["base_url"] = base_url
    if api_key:
        kwargs["api_key"] = api_key
    if api == "anthropic":
        return models.Anthropic(model, **kwargs)
    if base_url and not api_key and not os.environ.get("OPENAI_API_KEY"):
        kwargs["api_key"] = "none"  # local servers take no key; the library insists on one
    return (models.OpenAIChat if api == "openai-chat" else models.OpenAIResponses)(model, **kwargs)


def remove_keys(extra: str | None) -> None:
    """Take the model-API keys out of this process's environment, which every child it starts
    (Bash, MCP stdio servers) inherits. Call it once the client has read its key."""
    for name in (*API_KEY_VARIABLES, *([extra] if extra else [])):
        os.environ.pop(name, None)


def columns(out: TextIO, default: int = 120) -> int:
    try:
        return os.get_terminal_size(out.fileno()).columns or 80
    except (OSError, ValueError, AttributeError):
        return default


def show(head: str, text: str, width: int) -> list[str]:
    """`head` and `text` (a command, a path) as screen lines: on one line when it fits, else
    `head` then every line of `text`, numbered and wrapped; escaped, never cut."""
    if "\n" not in text:
        rows = wrap(f"{head} {text}", width)
        if len(rows) == 1:
            return rows
    return [visible(head)] + numbered(text, width)


class Console:
    """Where the person at the keyboard is: the controlling terminal, else standard error (and
    standard input when that is a terminal). Prompts and the spinner go here, so that they
    reach the person whatever standard output and standard error were redirected to."""

    def __init__(self) -> None:
        self.tty: TextIO | None = None
        self.keys: TextIO | None = None
        try:
            fd = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)  # not inherited by children
        except OSError:
            pass
        else:
            self.tty = open(fd, "w", encoding="utf-8", errors="backslashreplace")
            self.keys = open(fd, encoding="utf-8", errors="replace", closefd=False)
        self.out: TextIO = self.tty or sys.stderr

    def can_ask(self) -> bool:
        return self.tty is not None or sys.stdin.isatty()

    def ask(self, prompt: str) -> str:
        """Show `prompt`, read one line; "" at end of input."""
        self.out.write(visible(prompt, keep="\n"))
        self.out.flush()
        return (self.keys or sys.stdin).readline()

    def close(self) -> None:
        if self.tty is not None and self.keys is not None:
            self.keys.close()
            self.tty.close()
            self.tty = self.keys = None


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
    """Prints each tool call as it starts and ends (on `out`, standard error), with the spinner
    on the console while the model thinks. Everything shown is escaped."""

    def __init__(self, out: TextIO, console: Console | None = None) -> None:
        self.out = out
        self.spinner = Spinner(console.out if console is not None else out)
        self.waited = 0.0  # seconds the current step spent waiting for the person

    def __call__(self, event: events.Event) -> None:
        if isinstance(event, events.ModelRequest):
            self.spinner.start()
            return
        self.spinner.stop()
        who = f"[{event.agent}] " if getattr(event, "agent", "") else ""
        if isinstance(event, events.ModelReply):
            if not event.agent:
                self.waited = 0.0  # a step follows
        elif isinstance(event, events.ToolCall):
            shown = describe_call(event.name, event.input if isinstance(event.input, dict) else {})
            self.say(*show(f"{who}-> {event.name}", shown, columns(self.out)))
        elif isinstance(event, events.ToolResult):
            mark = "error" if event.is_error or event.content.startswith("Error") else "ok"
            seconds = max(event.seconds - self.waited, 0.0)  # the person's time is not the tool's
            head = f"{who}<- {event.name} {mark} ({seconds:.1f} s): "
            self.say(head + summary(event.content, columns(self.out) - len(head)))

    def say(self, *lines: str) -> None:
        self.spinner.stop()
        for line in lines:
            print(visible(line, keep="\n"), file=self.out, flush=True)


def summary(text: str, width: int) -> str:
    """A tool's output in one screen line: its first line, escaped and cut to `width`, and how
    many lines follow."""
    first, *rest = text.split("\n")
    rows = wrap(first, max(width, 20))
    shown = rows[0] + ("..." if len(rows) > 1 else "")
    return shown + (f" (+{len(rest)} lines)" if rest else "")


NOBODY = ("nobody could be asked to confirm it: there is no terminal, and the command line did not "
          "allow it with --yes")


class NobodyToAsk(Exception):
    """A call was declined only because there was no terminal to ask on."""


def ask_on_terminal(reporter: Reporter, assume_yes: bool, console: Console | None = None,
                    unasked: list[str] | None = None) -> Any:
    """The confirmation: yes with --yes; else a question on the console, answered "y", "n", or
    "n: reason" (the reason goes to the model). Calls that nobody could be asked about are
    declined and named in `unasked`."""
    console = console or Console()

    def ask(name: str, tool_input: dict[str, Any]) -> bool | str:
        if assume_yes:
            return True
        if not console.can_ask():
            if unasked is not None:
                unasked.append(name)
            return NOBODY
        reporter.spinner.stop()
        width = columns(console.out, 80)
        lines = show(f"Allow {name}:", describe_call(name, tool_input), width)
        lines += ["    " + row for line in change_preview(name, tool_input) for row in wrap(line, width - 4)]
        start = time.perf_counter()
        try:
            answer = console.ask("\n".join(lines) + "\n[y/N, or n: a reason for the model] ")
        finally:
            reporter.waited += time.perf_counter() - start
        return verdict(answer)
    return ask


def verdict(answer: str) -> bool | str:
    """A typed answer: True for y or yes; else a refusal, with the reason given after "n:"
    (or the whole answer when it is more than a plain no)."""
    text = answer.strip()
    if text.lower() in ("y", "yes"):
        return True
    said = re.match(r"(?is)(?:n|no)\s*:\s*(.*)", text)
    reason = (said.group(1) if said else "" if text.lower() in ("", "n", "no") else text).strip()
    return f"the user declined this call: {reason}" if reason else False


def guarded(model: Any, unasked: list[str]) -> Any:
    """`model`, which first ends the run when a call was declined for want of a terminal:
    going on without it would look like success."""
    def call(system_prompt: str, messages: list[Any], tools: list[Any]) -> Any:
        if unasked:
            raise NobodyToAsk()
        return model(system_prompt, messages, tools)
    return call


def nobody_message(unasked: list[str]) -> str:
    names = ", ".join(dict.fromkeys(unasked))
    return (f"quorvel: {names} declined: there is no terminal to ask for confirmation. Run with --yes to "
            f"allow {', '.join(ASKED)} and reads outside the working directory without asking, and with "
            f"--sandbox as well to confine them to the working directory.")


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    for stream in (sys.stdout, sys.stderr):  # a lone surrogate from a model never crashes a print
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    console = Console()
    reporter = Reporter(sys.stderr, console)
    unasked: list[str] = []
    result_dir = tempfile.mkdtemp(prefix="quorvel-results-")
    try:
        if args.cwd:
            os.chdir(args.cwd)
        from .agent import Agent

        api_key = os.environ.get(args.api_key_env) if args.api_key_env else None
        model = make_model(args.api, args.model, args.base_url, api_key)
        remove_keys(args.api_key_env)  # the client holds its key; no child sees it
        engine = confirming_engine(SYSTEM_PROMPT.format(cwd=os.getcwd()),
                                   ask_on_terminal(reporter, args.yes, console, unasked))
        engine.max_result_bytes = args.max_result_bytes
        engine.result_dir = result_dir
        if args.sandbox:
            from _quorvel import Sandbox

            engine.sandbox = Sandbox(os.getcwd())  # before the MCP servers start, so they run in it
        for n, command in enumerate(args.mcp, start=1):
            command_line: list[str | bytes] = list(shlex.split(command))
            engine.add_mcp_server(f"mcp{n}", command_line)
        for n, url in enumerate(args.mcp_url, start=len(args.mcp) + 1):
            engine.add_mcp_server(f"mcp{n}", url)
        agent = Agent(guarded(model, unasked), engine=engine, max_turns=args.max_turns, on_event=reporter)
        result = agent.run(" ".join(args.task))
    except NobodyToAsk:
        reporter.say(nobody_message(unasked))
        return 2
    except KeyboardInterrupt:
        reporter.say("quorvel: interrupted")
        return 130
    except Exception as e:  # the model API, an MCP server, a missing extra
        reporter.say(f"quorvel: error: {e}")
        return 1
    finally:
        reporter.spinner.stop()
        console.close()
        shutil.rmtree(result_dir, ignore_errors=True)
    if unasked:
        reporter.say(nobody_message(unasked))
        return 2
    if result.answer is None:
        reporter.say(f"quorvel: no answer (stopped: {result.stop_reason})")
        return 1
    answer = visible(result.answer, keep="\n\t") if sys.stdout.isatty() else result.answer
    print(answer, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
