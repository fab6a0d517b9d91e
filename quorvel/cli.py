"""`quorvel "task"`: run an agent on a task from the command line; `quorvel` alone (or `-i`)
keeps the conversation open for one task after another; `quorvel batch tasks.jsonl` runs many;
`quorvel view PATH` writes a page to look at a run or a batch.

Exit status: 0 answered; 1 a failed run (an error, or no answer); 2 a call declined for lack
of a terminal to ask on, or a usage error; 130 interrupted.
"""

from __future__ import annotations

import argparse
import dataclasses
import importlib.util
import json
import os
import re
import shlex
import shutil
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Mapping
from typing import Any, TextIO

from . import events
from ._confirm import ASKED, confirming_engine, describe_call, change_preview
from ._types import Prices, to_plain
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
        prog="quorvel", description="Run an agent with the built-in tools on a task, in the working directory.",
        epilog="Exit status: 0 answered; 1 a failed run; 2 a call declined for lack of a terminal, or a usage "
               "error; 130 interrupted.")
    parser.add_argument("task", nargs="*", help="the task, in words (none: ask for tasks one after another)")
    parser.add_argument("-i", "--interactive", action="store_true",
                        help="after the answer, ask for the next task in the same conversation, until Ctrl-D")
    parser.add_argument("--output", choices=("text", "json"), default="text",
                        help="text: the answer (default); json: the run's result as one JSON object")
    parser.add_argument("--output-schema", metavar="FILE", help="a JSON schema that the answer must satisfy")
    parser.add_argument("--model", default=os.environ.get("QUORVEL_MODEL"),
                        help="model name (default: $QUORVEL_MODEL)")
    parser.add_argument("--api", choices=APIS, default=os.environ.get("QUORVEL_API") or None,
                        help="model API (default: $QUORVEL_API, else the one whose key or base URL is set, "
                             "else the one whose client library is installed)")
    parser.add_argument("--base-url", help="API base URL, e.g. a local OpenAI-compatible server")
    parser.add_argument("--api-key-env", metavar="NAME",
                        help="the environment variable that holds the API key (default: the client "
                             "library's own, OPENAI_API_KEY or ANTHROPIC_API_KEY)")
    parser.add_argument("--mcp", action="append", default=[], metavar="CMD",
                        help='an MCP server to start, as one command line ("cmd args"); repeatable')
    parser.add_argument("--mcp-url", action="append", default=[], metavar="URL",
                        help="an MCP server over HTTP (one that asks for authorization gets OAuth, its "
                             "tokens kept in ~/.config/quorvel/oauth.json); repeatable")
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
    add_budget_arguments(parser)
    args = parser.parse_args(argv)
    read_budget(parser, args)
    if args.api is not None and args.api not in APIS:
        parser.error(f"QUORVEL_API must be one of {', '.join(APIS)}")
    try:
        args.api = pick_api(args.api, os.environ)
    except ValueError as e:
        parser.error(str(e))
    if not args.model:
        parser.error("--model is required (or set QUORVEL_MODEL)")
    if args.api_key_env is not None and not os.environ.get(args.api_key_env):
        parser.error(f"--api-key-env: the variable {args.api_key_env} is not set")
    if args.max_result_bytes < 0:
        parser.error("--max-result-bytes must be 0 (no cap) or more")
    args.interactive = args.interactive or not args.task
    if args.interactive and args.output == "json":
        parser.error("--output json needs a task: it prints one result")
    args.schema = None
    if args.output_schema is not None:
        try:
            with open(args.output_schema, encoding="utf-8") as f:
                args.schema = json.load(f)
        except (OSError, ValueError) as e:
            parser.error(f"--output-schema: {e}")
        if not isinstance(args.schema, dict):
            parser.error("--output-schema: the file must hold a JSON object (a JSON schema)")
    return args


def add_budget_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--prices", metavar="FILE",
                        help='a JSON file of prices per million tokens by model name, e.g. {"my-model": '
                             '{"input": 3, "output": 15, "cache_read": 0.3, "cache_write": 3.75}}: the cost is shown')
    parser.add_argument("--max-cost", type=float, metavar="COST",
                        help="stop a run that would cost more (in the currency of --prices, which it needs)")
    parser.add_argument("--max-tokens-total", type=int, metavar="N", help="stop a run that would use more tokens")


def read_budget(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """--prices read into `args.prices` (a table, None without it); the bounds checked."""
    table = None
    if args.prices is not None:
        try:
            with open(args.prices, encoding="utf-8") as f:
                table = json.load(f)
            Prices(table)
        except (OSError, ValueError, TypeError) as e:
            parser.error(f"--prices: {e}")
    args.prices = table
    if args.max_cost is not None and (table is None or not args.max_cost > 0):
        parser.error("--max-cost needs --prices, and a cost above 0")
    if args.max_tokens_total is not None and args.max_tokens_total <= 0:
        parser.error("--max-tokens-total must be above 0")


def budget(prices: Mapping[str, Mapping[str, float]] | None, max_cost: float | None,
           max_tokens_total: int | None) -> dict[str, Any]:
    """The Agent's keywords for the prices and bounds of the command line."""
    return {"prices": None if prices is None else Prices(prices), "max_cost": max_cost,
            "max_tokens_total": max_tokens_total}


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


def make_model(api: str, model: str, base_url: str | None, api_key: str | None = None, **options: Any) -> Any:
    from . import models

    kwargs: dict[str, Any] = dict(options)  # stream, on_text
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
        self.streamed = False  # the last reply's text was shown as it arrived
        self.midline = False  # streamed text awaits its line feed

    def __call__(self, event: events.Event) -> None:
        if isinstance(event, events.ModelRequest):
            self.streamed = False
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

    def text(self, delta: str) -> None:
        """Text of the answer as it streams in, on standard output."""
        self.spinner.stop()
        sys.stdout.write(visible(delta, keep="\n\t"))
        sys.stdout.flush()
        self.streamed = True
        self.midline = not delta.endswith("\n")

    def end_text(self) -> None:
        if self.midline:
            sys.stdout.write("\n")
            sys.stdout.flush()
            self.midline = False

    def say(self, *lines: str) -> None:
        self.spinner.stop()
        self.end_text()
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
                    unasked: list[str] | None = None, cwd: str | None = None) -> Any:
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
        lines += ["    " + row for line in change_preview(name, tool_input, cwd=cwd) for row in wrap(line, width - 4)]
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


class guarded:
    """`model`, which first ends the run when a call was declined for want of a terminal:
    going on without it would look like success. What the model takes (a typed answer's
    schema: `native_output`) passes through."""

    def __init__(self, model: Any, unasked: list[str]) -> None:
        self.model = model
        self.unasked = unasked
        self.native_output = bool(getattr(model, "native_output", False))

    def __call__(self, system_prompt: str, messages: list[Any], tools: list[Any], **options: Any) -> Any:
        if self.unasked:
            raise NobodyToAsk()
        return self.model(system_prompt, messages, tools, **options)


def nobody_message(unasked: list[str]) -> str:
    names = ", ".join(dict.fromkeys(unasked))
    return (f"quorvel: {names} declined: there is no terminal to ask for confirmation. Run with --yes to "
            f"allow {', '.join(ASKED)} and reads outside the working directory without asking, and with "
            f"--sandbox as well to confine them to the working directory.")


def usage_line(result: Any) -> str:
    """The last line of a run: turns, tokens, cache hits and, when prices were given, the cost
    (in their currency)."""
    usage = result.usage
    line = (f"-- {result.turns} turn{'s' if result.turns != 1 else ''}, {usage.input_tokens:,} tokens in "
            f"({usage.cache_read_tokens:,} from the cache), {usage.output_tokens:,} out")
    return line + (f", cost {usage.cost:.4f}" if usage.cost is not None else "")


def result_json(result: Any) -> str:
    """The RunResult as one JSON object for scripts (ASCII: safe on any terminal)."""
    return json.dumps({"answer": result.answer, "output": to_plain(getattr(result, "output", None)),
                       "stop_reason": result.stop_reason, "turns": result.turns, "usage": _fields(result.usage)},
                      default=str)


def _fields(usage: Any) -> dict[str, Any]:
    if dataclasses.is_dataclass(usage):
        return {f.name: getattr(usage, f.name) for f in dataclasses.fields(usage)}
    return dict(vars(usage))


def add_mcp_url(engine: Any, name: str, url: str, open_url: Callable[[str], object] | None = None) -> None:
    """An MCP server over HTTP. One that asks for authorization gets `quorvel.OAuth`, whose registration
    and tokens are kept in the user's config directory: a second run reuses them without asking."""
    import _quorvel

    needs_auth = getattr(_quorvel, "MCPAuthRequired", None)
    if needs_auth is None:  # a transport without authorization
        engine.add_mcp_server(name, url)
        return
    try:
        engine.add_mcp_server(name, url)
        return
    except needs_auth as e:
        challenge = e.challenge
    from .oauth import FileTokenStore, OAuth

    auth = OAuth(open_url=open_url, token_store=FileTokenStore())
    auth.token(url, 0, challenge)  # a stored token while it lasts; else refreshed, or asked for once
    engine.add_mcp_server(name, url, auth=auth)


def build(args: argparse.Namespace, console: Console, reporter: Reporter, unasked: list[str],
          result_dir: str) -> Any:
    """The Agent the command line describes, in the working directory."""
    from .agent import Agent

    # The tools work in --cwd through the engine's own directory: the process stays where it is.
    cwd = os.path.abspath(args.cwd) if args.cwd else os.getcwd()

    options: dict[str, Any] = {}
    if args.output == "text" and sys.stdout.isatty():  # the answer shows as it arrives
        options.update(stream=True, on_text=reporter.text)
    api_key = os.environ.get(args.api_key_env) if args.api_key_env else None
    model = make_model(args.api, args.model, args.base_url, api_key, **options)
    remove_keys(args.api_key_env)  # the client holds its key; no child sees it
    engine = confirming_engine(SYSTEM_PROMPT.format(cwd=cwd),
                               ask_on_terminal(reporter, args.yes, console, unasked, cwd), cwd)
    engine.max_result_bytes = args.max_result_bytes
    engine.result_dir = result_dir
    if args.sandbox:
        from _quorvel import Sandbox

        engine.sandbox = Sandbox(cwd)  # before the MCP servers start, so they run in it
    for n, command in enumerate(args.mcp, start=1):
        command_line: list[str | bytes] = list(shlex.split(command))
        engine.add_mcp_server(f"mcp{n}", command_line, cwd=cwd)
    for n, url in enumerate(args.mcp_url, start=len(args.mcp) + 1):
        add_mcp_url(engine, f"mcp{n}", url)
    extra: dict[str, Any] = {}
    if args.schema is not None:
        import inspect

        if "output_type" not in inspect.signature(Agent).parameters:
            raise UsageError("--output-schema is not supported yet: this version's Agent has no output_type")
        extra["output_type"] = args.schema
    return Agent(guarded(model, unasked), engine=engine, max_turns=args.max_turns, sinks=[reporter],
                 **budget(args.prices, args.max_cost, args.max_tokens_total), **extra)


class UsageError(Exception):
    """A command line that cannot be carried out (exit status 2)."""


def finish(result: Any, args: argparse.Namespace, reporter: Reporter) -> int:
    """Show a run's result; its exit status."""
    if args.output == "json":
        reporter.say(usage_line(result))
        print(result_json(result), flush=True)
        return 0 if result.answer is not None or getattr(result, "output", None) is not None else 1
    if result.answer is None:
        reporter.say(f"quorvel: no answer (stopped: {result.stop_reason})", usage_line(result))
        return 1
    if reporter.streamed:  # already shown as it arrived
        reporter.end_text()
    else:
        answer = visible(result.answer, keep="\n\t") if sys.stdout.isatty() else result.answer
        print(answer, flush=True)
    reporter.say(usage_line(result))
    return 0


def tasks(console: Console) -> Any:
    """The tasks typed one after another: with prompt_toolkit's line editing and history when
    it is installed (`quorvel[cli]`), else input() with readline's. Ends at Ctrl-D."""
    prompt = "quorvel> "

    def plain(text: str) -> str:
        if sys.stdin.isatty():
            console.out.write(text)
            console.out.flush()
        line = sys.stdin.readline()
        if not line:
            raise EOFError
        return line.rstrip("\n")

    read: Any = plain  # tasks piped in, one a line, work too
    if sys.stdin.isatty():
        try:
            from prompt_toolkit import PromptSession
            from prompt_toolkit.history import InMemoryHistory
            from prompt_toolkit.output import create_output
        except ImportError:
            if sys.stdout.isatty():
                try:
                    import readline  # noqa: F401  (gives input() its editing and history)
                except ImportError:
                    pass
                read = input
        else:
            # the prompt goes where the questions go, so that `quorvel -i > log` still shows it
            session: Any = PromptSession(history=InMemoryHistory(), output=create_output(stdout=console.out))
            read = session.prompt
    while True:
        try:
            task = read(prompt)
        except KeyboardInterrupt:  # as in a shell: a fresh line
            continue
        except EOFError:
            return
        if task.strip():
            yield task


def interact(agent: Any, args: argparse.Namespace, console: Console, reporter: Reporter) -> int:
    """One task after another in the same conversation; the exit status of the last."""
    status = 0
    if args.task:
        status = run_one(agent, " ".join(args.task), args, reporter)
    for task in tasks(console):
        status = run_one(agent, task, args, reporter)
    if sys.stdin.isatty():
        reporter.say("")  # the shell's prompt on a line of its own after Ctrl-D
    return status


def run_one(agent: Any, task: str, args: argparse.Namespace, reporter: Reporter) -> int:
    """One task of an interactive session: an error or Ctrl-C ends the task, not the session."""
    try:
        return finish(agent.run(task), args, reporter)
    except KeyboardInterrupt:
        reporter.say("quorvel: interrupted")
        return 130
    except NobodyToAsk:
        raise
    except Exception as e:
        reporter.say(f"quorvel: error: {e}")
        return 1


@dataclasses.dataclass(frozen=True)
class BatchModel:
    """What each batch task's agent is made from; it travels to the worker processes."""

    api: str
    model: str
    base_url: str | None
    api_key: str | None
    max_turns: int
    prices: dict[str, Any] | None = None
    max_cost: float | None = None
    max_tokens_total: int | None = None


def batch_agent(settings: BatchModel, task: Any, workspace: str) -> Any:
    """The agent of one batch task: the built-in tools in its workspace, no one to ask."""
    from .agent import Agent

    model = make_model(settings.api, settings.model, settings.base_url, settings.api_key)
    agent = Agent(model, SYSTEM_PROMPT.format(cwd=workspace), max_turns=settings.max_turns, cwd=workspace,
                  **budget(settings.prices, settings.max_cost, settings.max_tokens_total))
    agent.engine.max_result_bytes = MAX_RESULT_BYTES
    return agent


def batch_main(argv: list[str]) -> int:
    """`quorvel batch`: exit status 0 when every task ran, whatever it answered; 1 when the batch
    stopped before; 2 a usage error; 130 interrupted."""
    parser = argparse.ArgumentParser(
        prog="quorvel batch", description="Run an agent on each task of a JSON-lines file, each in a copy of "
        "its workspace, with results, trajectories and patches in --out. Tasks already in --out's "
        "results.jsonl are skipped.",
        epilog="Each line: {\"id\": ..., \"prompt\": ..., \"workspace\": DIR, \"meta\": {...}}. Exit status: "
               "0 every task ran (whatever it answered); 1 the batch stopped before; 2 a usage error; "
               "130 interrupted.")
    parser.add_argument("tasks", help="the tasks file (JSON lines)")
    parser.add_argument("--out", required=True, help="the directory for results.jsonl, trajectories, patches")
    parser.add_argument("--model", default=os.environ.get("QUORVEL_MODEL"),
                        help="model name (default: $QUORVEL_MODEL)")
    parser.add_argument("--api", choices=APIS, default=os.environ.get("QUORVEL_API") or "anthropic",
                        help="model API (default: $QUORVEL_API, else anthropic)")
    parser.add_argument("--base-url", help="API base URL, e.g. a local OpenAI-compatible server")
    parser.add_argument("--api-key-env", metavar="NAME", help="the environment variable that holds the API key")
    parser.add_argument("--concurrency", type=int, default=8, help="tasks at once, in all (default 8)")
    parser.add_argument("--executor", choices=("local", "ray"), default="local",
                        help="local: a pool of processes (default); ray: Ray tasks (quorvel[ray])")
    parser.add_argument("--timeout", type=float, default=1800, metavar="S", help="seconds per task (default 1800)")
    parser.add_argument("--retries", type=int, default=0, help="runs again of a task that raised (default 0)")
    parser.add_argument("--retry-failed", action="store_true", help="run the tasks that did not finish done again")
    parser.add_argument("--max-turns", type=int, default=50, help="tool-using turns allowed (default 50)")
    parser.add_argument("--keep-workspaces", choices=("failed", "all", "none"), default="failed",
                        help="which working copies to keep (default: those not done)")
    parser.add_argument("--no-sandbox", action="store_true",
                        help="run the tools unconfined (default: confined to the working copy, no network)")
    add_budget_arguments(parser)
    args = parser.parse_args(argv)
    read_budget(parser, args)
    if args.api not in APIS:
        parser.error(f"QUORVEL_API must be one of {', '.join(APIS)}")
    if not args.model:
        parser.error("--model is required (or set QUORVEL_MODEL)")
    if args.concurrency < 1 or args.timeout <= 0 or args.retries < 0:
        parser.error("--concurrency and --timeout must be above 0, --retries 0 or more")
    from . import batch

    try:
        tasks = batch.load(args.tasks)
    except (OSError, ValueError) as e:
        parser.error(str(e))
    variable = args.api_key_env or ("ANTHROPIC_API_KEY" if args.api == "anthropic" else "OPENAI_API_KEY")
    if args.api_key_env is not None and not os.environ.get(variable):
        parser.error(f"--api-key-env: the variable {variable} is not set")
    settings = BatchModel(args.api, args.model, args.base_url, os.environ.get(variable), args.max_turns, args.prices,
                          args.max_cost, args.max_tokens_total)
    remove_keys(args.api_key_env)  # the workers get the key from the runner; no command sees it
    import functools

    try:
        report = batch.run(tasks, functools.partial(batch_agent, settings), args.out, concurrency=args.concurrency,
                           executor=args.executor, timeout=args.timeout, retries=args.retries,
                           keep_workspaces=args.keep_workspaces, sandbox=not args.no_sandbox,
                           retry_failed=args.retry_failed)
    except KeyboardInterrupt:
        print("quorvel: interrupted; run the same command again to go on", file=sys.stderr)
        return 130
    except Exception as e:
        print(f"quorvel: error: {e}", file=sys.stderr)
        return 1
    return 0 if report.finished == report.total else 1


def view_main(argv: list[str]) -> int:
    """`quorvel view`: write the page and print its path; 1 when the input cannot be read, 2 a
    usage error."""
    parser = argparse.ArgumentParser(
        prog="quorvel view", description="Write one self-contained HTML page (nothing fetched, no network) to look "
        "at a trajectory file, a batch's --out directory, or a stored session, and print its path.")
    parser.add_argument("path", help="a trajectory (.jsonl), a batch's out directory, or a session database")
    parser.add_argument("--session", metavar="ID", help="PATH is a session database: the session to show")
    parser.add_argument("-o", "--output", metavar="OUT", help="the page to write (default: beside PATH)")
    args = parser.parse_args(argv)
    from . import view

    try:
        if args.session is not None:
            page = view.session_page(args.path, args.session)
        else:
            page = view.page_for(args.path)
        output = view.write(page, args.output or view.default_output(args.path, args.session))
    except (OSError, ValueError) as e:
        print(f"quorvel: error: {e}", file=sys.stderr)
        return 1
    print(output)
    return 0


def main(argv: list[str] | None = None) -> int:
    if (sys.argv[1:] if argv is None else argv)[:1] == ["batch"]:
        return batch_main((sys.argv[1:] if argv is None else argv)[1:])
    if (sys.argv[1:] if argv is None else argv)[:1] == ["view"]:
        return view_main((sys.argv[1:] if argv is None else argv)[1:])
    args = parse_args(argv)
    for stream in (sys.stdout, sys.stderr):  # a lone surrogate from a model never crashes a print
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    console = Console()
    reporter = Reporter(sys.stderr, console)
    unasked: list[str] = []
    result_dir = tempfile.mkdtemp(prefix="quorvel-results-")
    try:
        agent = build(args, console, reporter, unasked, result_dir)
        if args.interactive:
            return interact(agent, args, console, reporter)
        result = agent.run(" ".join(args.task))
        if unasked:
            raise NobodyToAsk()
        return finish(result, args, reporter)
    except NobodyToAsk:
        reporter.say(nobody_message(unasked))
        return 2
    except UsageError as e:
        reporter.say(f"quorvel: {e}")
        return 2
    except KeyboardInterrupt:
        reporter.say("quorvel: interrupted")
        return 130
    except Exception as e:  # the model API, an MCP server, a missing extra
        reporter.say(f"quorvel: error: {e}")
        return 1
    finally:
        reporter.spinner.stop()
        reporter.end_text()
        console.close()
        shutil.rmtree(result_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
