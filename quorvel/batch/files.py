"""The batch's files, readable while it runs: lines appended whole, the manifest replaced whole.

A line goes out in one write on a descriptor opened for appending, so that a crash or a
`kill -9` can cut off what was in flight but leaves no torn or interleaved line behind.
"""

from __future__ import annotations

import json
import os
from typing import Any

__all__ = ["AppendFile", "read_results", "write_json"]


class AppendFile:
    """A JSON-lines file that only grows. `sync` puts each line on the disk before `write`
    returns (results); otherwise lines reach the kernel at once and the disk at `close`."""

    def __init__(self, path: str, sync: bool = False) -> None:
        self.path = path
        self.sync = sync
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)

    def write(self, record: Any) -> None:
        self.write_line(json.dumps(record, default=str))

    def write_line(self, line: str) -> None:
        """`line` (JSON without a line feed) and its line feed, in one write."""
        data = (line + "\n").encode()
        if self.fd < 0:
            return
        written = os.write(self.fd, data)
        while written < len(data):  # only a full disk or a quota cuts a write short
            written += os.write(self.fd, data[written:])
        if self.sync:
            os.fsync(self.fd)

    def close(self) -> None:
        if self.fd >= 0:
            fd, self.fd = self.fd, -1
            try:
                os.fsync(fd)
            finally:
                os.close(fd)


def read_results(path: str) -> dict[str, dict[str, Any]]:
    """The last result line of each task id. A last line without its line feed (a write that a
    crash of the machine cut short) is dropped from the file, so that the next line appended
    starts on a line of its own."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return {}
    end = data.rfind(b"\n") + 1
    if end < len(data):
        os.truncate(path, end)
    found: dict[str, dict[str, Any]] = {}
    for line in data[:end].splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if isinstance(record, dict) and isinstance(record.get("id"), str):
            found[record["id"]] = record
    return found


def write_json(path: str, value: Any) -> None:
    """Replace `path` with `value` as JSON in one rename: a reader sees the old file or the new."""
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2, default=str)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
