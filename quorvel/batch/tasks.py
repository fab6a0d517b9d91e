"""Tasks, and the workspace each one works on: a copy of a directory or a checkout of a commit."""

from __future__ import annotations

import difflib
import json
import os
import shutil
import stat
import subprocess
from dataclasses import dataclass, field
from typing import Any

__all__ = ["Task", "Workspace", "load"]

DIFF_FILE_BYTES = 4 << 20  # a larger file is named in a patch, not shown


@dataclass(frozen=True)
class Workspace:
    """Where a task's working copy comes from: a directory (`Workspace.copy`) or a commit of a
    git repository (`Workspace.git`)."""

    path: str | None = None
    repo: str | None = None
    commit: str = "HEAD"

    @classmethod
    def copy(cls, path: str | os.PathLike[str]) -> Workspace:
        return cls(path=os.path.abspath(path))

    @classmethod
    def git(cls, repo: str | os.PathLike[str], commit: str = "HEAD") -> Workspace:
        return cls(repo=os.path.abspath(repo), commit=commit)

    def to_json(self) -> Any:
        return self.path if self.repo is None else {"git": self.repo, "commit": self.commit}


def _safe_id(task_id: str) -> bool:
    return (bool(task_id) and len(task_id) <= 200 and task_id not in (".", "..")
            and not any(c in task_id for c in "/\\\0\n"))


@dataclass(frozen=True)
class Task:
    """One task of a batch. `workspace` is a directory to copy, a `Workspace`, or None (an empty
    directory). `id` names the task's files, so it may hold no path separator."""

    id: str
    prompt: str
    workspace: str | os.PathLike[str] | Workspace | None = None
    meta: dict[str, Any] = field(default_factory=dict)

    def __post_init__(self) -> None:
        if not isinstance(self.id, str) or not _safe_id(self.id):
            raise ValueError(f"task id {self.id!r}: give 1 to 200 characters without '/', '\\', NUL or a "
                             f"line feed, other than '.' and '..'")
        if not isinstance(self.prompt, str):
            raise ValueError(f"task {self.id}: the prompt must be a string")
        if self.workspace is not None and not isinstance(self.workspace, Workspace):
            object.__setattr__(self, "workspace", Workspace.copy(self.workspace))

    @property
    def source(self) -> Workspace | None:
        """`workspace` as a Workspace (a path given is one to copy)."""
        return self.workspace if isinstance(self.workspace, Workspace) else None


def load(path: str | os.PathLike[str]) -> list[Task]:
    """The tasks of a JSON-lines file, one object a line: `id`, `prompt`, and optionally
    `workspace` (a directory, or {"git": repo, "commit": rev}) and `meta`. Relative paths are
    taken from the file's directory. Blank lines are skipped."""
    base = os.path.dirname(os.path.abspath(path))
    tasks: list[Task] = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, start=1):
            if not line.strip():
                continue
            try:
                item = json.loads(line)
                if not isinstance(item, dict):
                    raise ValueError("each line must be a JSON object")
                unknown = set(item) - {"id", "prompt", "workspace", "meta"}
                if unknown:
                    raise ValueError(f"unknown keys {sorted(unknown)}")
                ws = item.get("workspace")
                workspace: Workspace | None
                if ws is None:
                    workspace = None
                elif isinstance(ws, str):
                    workspace = Workspace.copy(os.path.join(base, ws))
                elif isinstance(ws, dict) and isinstance(ws.get("git"), str):
                    workspace = Workspace.git(os.path.join(base, ws["git"]), str(ws.get("commit", "HEAD")))
                else:
                    raise ValueError('"workspace" must be a directory or {"git": repo, "commit": rev}')
                meta = item.get("meta", {})
                if not isinstance(meta, dict):
                    raise ValueError('"meta" must be an object')
                tasks.append(Task(item.get("id"), item.get("prompt"), workspace, meta))  # type: ignore[arg-type]
            except ValueError as e:
                raise ValueError(f"{path}:{n}: {e}") from None
    return tasks


# -- making and comparing a workspace ----------------------------------------------------------


def materialise(workspace: Workspace | None, dest: str) -> None:
    """Make `dest` the task's working copy. A directory is copied by reflink where the
    filesystem shares blocks, else byte by byte; never by hard link, through which a command
    could write into the original."""
    if workspace is None:
        os.makedirs(dest)
    elif workspace.repo is not None:
        # --shared reads the original's objects through alternates and writes its own: no
        # object is copied, and none is linked.
        _git(["clone", "-q", "--shared", "--no-checkout", workspace.repo, dest])
        _git(["-C", dest, "checkout", "-q", "--detach", workspace.commit])
    else:
        assert workspace.path is not None
        if not os.path.isdir(workspace.path):
            raise FileNotFoundError(f"workspace {workspace.path}: no such directory")
        copy_tree(workspace.path, dest)


def copy_tree(src: str, dest: str) -> None:
    from _quorvel import copy_tree as copy

    made = not os.path.lexists(dest)
    try:
        copy(src, dest)
    except BaseException:
        if made and os.path.lexists(dest):  # the part copied before the failure
            shutil.rmtree(dest, ignore_errors=True)
        raise


def _git(args: list[str]) -> str:
    done = subprocess.run(["git", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"git {' '.join(args)}: {done.stderr.strip() or done.returncode}")
    return done.stdout


def diff(workspace: Workspace | None, dest: str) -> str:
    """What the task changed in its working copy, as a unified diff."""
    if workspace is not None and workspace.repo is not None:
        _git(["-C", dest, "add", "-A"])
        return _git(["-C", dest, "diff", "--cached", "--binary", "HEAD"])
    return tree_diff(workspace.path if workspace is not None else None, dest)


def _files(root: str | None) -> dict[str, os.stat_result]:
    found: dict[str, os.stat_result] = {}
    if root is None:
        return found
    for top, dirs, names in os.walk(root):
        for name in names + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
            p = os.path.join(top, name)
            try:
                found[os.path.relpath(p, root)] = os.lstat(p)
            except OSError:
                pass
    return found


def _content(path: str, st: os.stat_result) -> bytes:
    if stat.S_ISLNK(st.st_mode):
        return b"-> " + os.fsencode(os.readlink(path))
    if not stat.S_ISREG(st.st_mode):
        return b""
    with open(path, "rb") as f:
        return f.read()


def tree_diff(old_root: str | None, new_root: str) -> str:
    """A unified diff from `old_root` to `new_root`; files of the same size and time are taken
    as unchanged, binary files are named only."""
    old, new = _files(old_root), _files(new_root)
    out: list[str] = []
    for rel in sorted(old.keys() | new.keys()):
        a, b = old.get(rel), new.get(rel)
        if a is not None and b is not None and (a.st_size, a.st_mtime_ns, a.st_mode) == \
                (b.st_size, b.st_mtime_ns, b.st_mode):
            continue
        name_a, name_b = ("a/" + rel) if a else "/dev/null", ("b/" + rel) if b else "/dev/null"
        if max(a.st_size if a else 0, b.st_size if b else 0) > DIFF_FILE_BYTES:
            out.append(f"Files {name_a} and {name_b} differ (too large to show)\n")
            continue
        before = _content(os.path.join(old_root, rel), a) if a is not None and old_root else b""
        after = _content(os.path.join(new_root, rel), b) if b is not None else b""
        if a is not None and b is not None and before == after:
            continue
        if b"\0" in before or b"\0" in after:
            out.append(f"Binary files {name_a} and {name_b} differ\n")
            continue
        lines_a = before.decode("utf-8", "replace").splitlines(keepends=True)
        lines_b = after.decode("utf-8", "replace").splitlines(keepends=True)
        for line in difflib.unified_diff(lines_a, lines_b, name_a, name_b):
            out.append(line if line.endswith("\n") else line + "\n\\ No newline at end of file\n")
    return "".join(out)
