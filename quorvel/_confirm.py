"""Confirmation of tool calls, through the engine's permission hook: which calls are asked,
and what the person is shown before answering."""

from __future__ import annotations

import difflib
import json
import os
import stat
from collections.abc import Callable
from typing import Any

from _quorvel import Engine

ASKED = ("Write", "Edit", "Bash", "WebFetch")  # changes, commands, and URLs that can carry data out
ASKED_OUTSIDE = {"Read": "file_path", "Grep": "path", "Glob": "path"}  # asked for a path outside the cwd
DECLINED = "the user declined this call."
DIFF_LINES = 40
DIFF_MAX_BYTES = 4 << 20  # a larger file is not read for the diff
DIFF_LINE_CHARS = 400  # a diff line longer than this is cut, saying so
DIFF_MAX_LINES = 10_000  # nor compared when either side is longer: the comparison could take minutes

# ask(name, input) -> True to run the call, False to decline it, or a str: the reason the
# model receives for the refusal.
Ask = Callable[[str, dict[str, Any]], bool | str]


def needs_asking(name: str, tool_input: Any, cwd: str) -> bool:
    if name in ASKED:
        return True
    key = ASKED_OUTSIDE.get(name)
    if key is None or not isinstance(tool_input, dict):
        return False
    path = tool_input.get(key, ".")
    return isinstance(path, str) and outside(path, cwd)


def outside(path: str, cwd: str) -> bool:
    """Whether `path` (relative to `cwd`) leads out of `cwd`, links followed."""
    try:
        real = os.path.realpath(os.path.join(cwd, path or "."))
        base = os.path.realpath(cwd)
    except (OSError, ValueError):  # a NUL byte, a loop of links: the tool refuses it itself
        return False
    return os.path.commonpath([real, base]) != base


def confirming_engine(system_prompt: str, ask: Ask, cwd: str | None = None) -> Engine:
    """An engine whose changes, commands and fetches, and whose reads outside `cwd` (default:
    the current directory), run only when `ask(name, input)` says yes."""
    engine = Engine(system_prompt, cwd=cwd)
    where = os.path.abspath(cwd or os.getcwd())

    def permission(name: str, tool_input: Any) -> bool | str:
        if not needs_asking(name, tool_input, where):
            return True
        verdict = ask(name, tool_input if isinstance(tool_input, dict) else {})
        if verdict is True:
            return True
        return verdict if isinstance(verdict, str) and verdict else DECLINED

    engine.permission = permission
    return engine


def describe_call(name: str, tool_input: dict[str, Any]) -> str:
    """What a call would do, as the text to show: whole, not yet escaped."""
    if name == "Bash":
        return str(tool_input.get("command", ""))
    if name in ("Write", "Edit", "Read"):
        return str(tool_input.get("file_path", ""))
    if name == "WebFetch":
        return str(tool_input.get("url", ""))
    if name in ("Grep", "Glob"):
        return f"{tool_input.get('pattern', '')} in {tool_input.get('path', '.')}"
    return json.dumps(tool_input, ensure_ascii=False)


def _old_text(path: str) -> str | None:
    """The text of the regular file at `path` as it is now; None when there is none or it is
    too large. A FIFO or a device (the terminal itself) is never read: that could block, or
    take what the person types."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except (OSError, ValueError):
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        chunks: list[bytes] = []
        size = 0
        while size <= DIFF_MAX_BYTES:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
    except OSError:
        return None
    finally:
        os.close(fd)
    return None if size > DIFF_MAX_BYTES else b"".join(chunks).decode("utf-8", errors="replace")


def _edited(old: str, tool_input: dict[str, Any]) -> str | None:
    before, after = tool_input.get("old_string"), tool_input.get("new_string")
    if not isinstance(before, str) or not isinstance(after, str) or not before or before not in old:
        return None
    return old.replace(before, after) if tool_input.get("replace_all") is True else old.replace(before, after, 1)


def _lines(text: str) -> list[str]:
    """Lines as the file has them: split at line feeds only, so that a carriage return or
    another separator stays in its line and is shown escaped."""
    if not text:
        return []
    lines = text.split("\n")
    return lines[:-1] if lines[-1] == "" else lines


def change_preview(name: str, tool_input: dict[str, Any], limit: int = DIFF_LINES,
                   cwd: str | None = None) -> list[str]:
    """The diff of what a Write or Edit would change (its first `limit` lines, each cut at
    DIFF_LINE_CHARS, then a count of the lines not shown), as unescaped lines; [] for other
    tools. A relative path names a file in `cwd` (default: the current directory)."""
    path = tool_input.get("file_path")
    if name not in ("Write", "Edit") or not isinstance(path, str):
        return []
    old = _old_text(os.path.join(cwd, path) if cwd else path) if path else None
    if name == "Write":
        content = tool_input.get("content")
        if not isinstance(content, str):
            return []
        new, before = content, old or ""
    else:
        new_file = _edited(old, tool_input) if old is not None else None
        if new_file is None:  # not applicable as it stands: show the replacement itself
            before, new = str(tool_input.get("old_string", "")), str(tool_input.get("new_string", ""))
        else:
            before, new = old or "", new_file
    old_lines, new_lines = _lines(before), _lines(new)
    if max(len(old_lines), len(new_lines)) > DIFF_MAX_LINES:
        return [f"(not compared: {len(old_lines):,} lines now, {len(new_lines):,} lines after)"]
    lines = list(difflib.unified_diff(old_lines, new_lines, path if old is not None else "/dev/null",
                                      path, n=2, lineterm=""))
    shown = [line if len(line) <= DIFF_LINE_CHARS else
             f"{line[:DIFF_LINE_CHARS]} ... ({len(line) - DIFF_LINE_CHARS:,} more characters not shown)"
             for line in lines[:limit]]
    if len(lines) > limit:
        shown.append(f"... {len(lines) - limit} more lines not shown")
    return shown
