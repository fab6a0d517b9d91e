"""`quorvel view`: one self-contained HTML page to look at a run, a batch, or a stored session.

The page fetches nothing: its style and script are inline, and its Content-Security-Policy
allows only those two (by their hashes), so that nothing a model or a tool wrote can run even
if it got past the escaping. The data travels in `<script type="application/json">` blocks,
with `<`, `>`, `&` and the JavaScript line separators escaped, and the script builds the page
from it with text nodes only (see _view_page.py, which also turns events into what a run shows).

A run travels as its trajectory's own lines, so that writing the page of a 1,000-task batch
costs little more than reading its files; the browser parses a task's run when its row is
clicked.

    from quorvel import view
    view.write(view.page_for("runs/exp1"), "runs/exp1/view.html")
"""

from __future__ import annotations

import base64
import hashlib
import html
import importlib
import json
import os
import re
from collections.abc import Sequence
from typing import Any

from ._types import Usage
from ._view_page import SCRIPT, STYLE

__all__ = ["batch_page", "default_output", "messages_page", "page_for", "render", "run_page", "session_page",
           "write"]


def _safe(text: str) -> str:
    """Text that cannot end a script element, open a comment, or end a JavaScript line; it is
    JSON, so the characters replaced stand only inside strings, where the escapes mean them."""
    return (text.replace("&", "\\u0026").replace("<", "\\u003c").replace(">", "\\u003e")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


def _json_block(value: Any) -> str:
    return _safe(json.dumps(value, ensure_ascii=False, separators=(",", ":"), default=str))


def _trajectory_block(path: str) -> str:
    """A trajectory's lines as they are (each a JSON object; the page skips one it cannot
    parse). A last line without its line feed is a write still in flight, left out."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    return _safe(text[:text.rfind("\n") + 1])


def _hash(text: str) -> str:
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"


def render(page: dict[str, Any], trajectories: Sequence[str] = ()) -> str:
    """The HTML page: `page` says what it is ({"kind": "run" | "batch", "title": ..., ...});
    `trajectories` are the paths of the trajectory files it holds, found by their index."""
    policy = (f"default-src 'none'; script-src {_hash(SCRIPT)}; style-src {_hash(STYLE)}; img-src data:; "
              "base-uri 'none'; form-action 'none'")
    title = html.escape(str(page.get("title", "quorvel")), quote=True)
    parts = ['<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">',
             f'<meta http-equiv="Content-Security-Policy" content="{policy}">',
             '<meta name="viewport" content="width=device-width, initial-scale=1">',
             f"<title>{title}</title><style>{STYLE}</style></head>\n<body>",
             '<div id="app">Loading…</div>\n',
             f'<script type="application/json" id="page">{_json_block(page)}</script>\n',
             f"<script>{SCRIPT}</script>\n"]  # the table shows while the runs below are still read
    for index, path in enumerate(trajectories):
        parts.append(f'<script type="application/x-ndjson" id="run-{index}">{_trajectory_block(path)}</script>\n')
    parts.append("</body></html>\n")
    return "".join(parts)


def _one_line(text: str, limit: int) -> str:
    line = " ".join(text.split())
    return line if len(line) <= limit else line[:limit - 1] + "…"


def run_page(path: str | os.PathLike[str]) -> str:
    """The page of a trajectory file: each of its runs, a sub-agent's under the call that
    started it."""
    path = os.fspath(path)
    return render({"kind": "run", "title": os.path.basename(path), "source": path, "run": 0}, [path])


def messages_page(messages: Sequence[Any], title: str, source: str = "") -> str:
    """The page of a stored conversation: messages only, so no times and no tokens per turn."""
    return render({"kind": "run", "title": title, "source": source, "messages": list(messages)})


def session_page(path: str | os.PathLike[str], session_id: str) -> str:
    """The page of a session stored in an SQLite database (quorvel.sessions)."""
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"{path}: no such file")
    try:
        sessions = importlib.import_module(f"{__package__}.sessions")
    except ImportError:
        raise ValueError("--session: this version of quorvel has no sessions (quorvel.sessions)") from None
    import sqlite3

    try:
        known = sessions.list_sessions(path)
        if session_id not in known:
            some = ", ".join(map(repr, known[:10])) or "none"
            raise ValueError(f"{path}: no session {session_id!r} (it holds: {some})")
        store = sessions.SQLiteSession(path, session_id)
        try:
            messages = store.load()
        finally:
            store.close()
    except (sqlite3.Error, sessions.SessionError) as e:
        raise ValueError(f"{path}: {e}") from None
    return messages_page(messages, f"{os.path.basename(path)}: session {session_id}", path)


def _results(path: str) -> dict[str, dict[str, Any]]:
    """The last line of each task id in results.jsonl; the file is only read (a batch may still
    be writing it)."""
    found: dict[str, dict[str, Any]] = {}
    try:
        with open(path, "rb") as f:
            for line in f:
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                if isinstance(record, dict) and isinstance(record.get("id"), str):
                    found[record["id"]] = record
    except FileNotFoundError:
        pass
    return found


def _usage(value: Any) -> Usage:
    if not isinstance(value, dict):
        return Usage()
    known = {k: value[k] for k in ("input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens",
                                    "reasoning_tokens", "requests", "cost") if k in value}
    try:
        return Usage(**known)
    except TypeError:
        return Usage()


def _number(value: Any) -> float | None:
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def batch_page(out: str | os.PathLike[str]) -> str:
    """The page of a batch's `out` directory: a row per task (from results.jsonl; the tasks of
    the manifest without a result yet as running or pending), each with its run."""
    out = os.fspath(out)
    results = _results(os.path.join(out, "results.jsonl"))
    manifest: dict[str, Any] = {}
    try:
        with open(os.path.join(out, "manifest.json"), encoding="utf-8") as f:
            loaded = json.load(f)
            manifest = loaded if isinstance(loaded, dict) else {}
    except (OSError, ValueError):
        pass
    ids = [i for i in manifest.get("tasks", []) if isinstance(i, str)] if isinstance(manifest.get("tasks"), list) \
        else []
    known = set(ids)
    ids += [i for i in results if i not in known]
    folder = os.path.join(out, "trajectories")
    rows: list[dict[str, Any]] = []
    runs: list[str] = []
    for task_id in ids:
        line = results.get(task_id)
        path = os.path.join(folder, f"{task_id}.jsonl")
        has_trajectory = os.path.basename(path) == f"{task_id}.jsonl" and os.path.isfile(path)
        status = str(line.get("status")) if line else ("running" if has_trajectory else "pending")
        usage = _usage(line.get("usage") if line else None)
        row: dict[str, Any] = {"id": task_id, "status": status, "run": None}
        if line:
            row.update(score=_number(line.get("score")), turns=_number(line.get("turns")), tokens=usage.total_tokens,
                       cost=_number(usage.cost), seconds=_number(line.get("seconds")),
                       stop=line.get("stop_reason"), error=_one_line(str(line["error"]), 300)
                       if line.get("error") else None)
        if has_trajectory:
            row["run"] = len(runs)
            runs.append(path)
        rows.append(row)
    nested = manifest.get("settings")
    settings = {k: v for k, v in [*manifest.items(), *(nested.items() if isinstance(nested, dict) else ())]
                if k not in ("tasks", "skipped") and v is not None and not isinstance(v, (dict, list))}
    title = f"{os.path.basename(os.path.abspath(out))}: {len(rows)} tasks"
    return render({"kind": "batch", "title": title, "source": out, "rows": rows, "settings": settings}, runs)


def page_for(path: str | os.PathLike[str]) -> str:
    """The page of a trajectory file or a batch's `out` directory."""
    path = os.fspath(path)
    if os.path.isdir(path):
        if not os.path.exists(os.path.join(path, "results.jsonl")) and not os.path.exists(
                os.path.join(path, "manifest.json")):
            raise ValueError(f"{path}: not a batch directory (no results.jsonl or manifest.json)")
        return batch_page(path)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"{path}: no such file or directory")
    with open(path, "rb") as f:
        if f.read(16) == b"SQLite format 3\0":
            raise ValueError(f"{path}: a database of sessions; say which with --session ID")
    return run_page(path)


def default_output(path: str, session: str | None = None) -> str:
    """Where `quorvel view` writes the page of `path` when not told: a batch's beside its
    results, a file's beside it with .html for its extension."""
    if session is not None:
        return f"{os.path.splitext(path)[0]}-{re.sub(r'[^A-Za-z0-9._-]', '_', session)[:80]}.html"
    if os.path.isdir(path):
        return os.path.join(path, "view.html")
    return os.path.splitext(path)[0] + ".html"


def write(page: str, output: str | os.PathLike[str]) -> str:
    """Write the page (replacing the file in one rename) and return its absolute path."""
    output = os.path.abspath(os.fspath(output))
    tmp = f"{output}.{os.getpid()}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(tmp, output)
    return output
