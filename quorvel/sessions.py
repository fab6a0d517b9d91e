"""Sessions: a conversation kept in a store, so that it outlives the process that ran it.

A `Session` is anything with `load`, `append` and `clear`. `SQLiteSession` keeps many
sessions in one SQLite file: one row per message, its JSON as the engine holds it, each
append in a transaction of its own. `SessionSink` keeps a session in step with an agent's
conversation by reading the `Appended` events of its runs; `Agent(session=...)` sets it up.

Durability: the database runs in WAL mode with `synchronous=NORMAL`. A commit has written
its pages to the log before `append` returns, so a process killed at any moment (kill -9
too) loses nothing that was stored, and a transaction is either whole or absent. A power
loss may undo the last commits (not tear them); `synchronous="FULL"` syncs the log at
every commit as well, for that, at the price of a disk flush per message.

A live agent holds its session's lease: a lock on a byte of the side file `<path>-lease`
(one byte per session id). The system drops the lock when the process ends however it
ends, so the lease of a killed process is free at once and nothing stale is left.
"""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import socket
import sqlite3
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, Protocol, runtime_checkable

from .events import Appended, Event, ModelReply, RunEnd, RunStart

__all__ = ["SCHEMA_VERSION", "SQLiteSession", "Session", "SessionError", "SessionInUse", "SessionSink",
           "list_sessions"]

SCHEMA_VERSION = 1

_SCHEMA = """
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    created REAL NOT NULL,
    holder TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS messages (
    session_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    message TEXT NOT NULL,
    PRIMARY KEY (session_id, position)
) WITHOUT ROWID;
"""


class SessionError(Exception):
    """A session store that cannot be used: not a session database, a newer schema, a
    message that is not JSON, a position past the end."""


class SessionInUse(SessionError):
    """Another live agent holds the session."""


@runtime_checkable
class Session(Protocol):
    """A conversation kept somewhere: a list of messages (JSON objects as the engine holds them)."""

    def load(self) -> list[Any]:
        """The stored messages, oldest first."""
        ...

    def append(self, messages: list[Any], index: int | None = None) -> None:
        """Store `messages` at `index` (None: at the end). A smaller index replaces the
        stored messages from there on, as `events.Appended` does."""
        ...

    def clear(self) -> None:
        """Forget every message."""
        ...


# -- the lease ----------------------------------------------------------------------------
#
# POSIX record locks belong to the process, not to the descriptor: a second lock of the same
# byte by the same process succeeds, and closing any descriptor of the file drops them all.
# So each side file is opened once per process and kept open while it carries a lease, and
# the leases held here are counted here too.

_leases_lock = threading.Lock()
_lease_files: dict[str, list[int]] = {}  # side file -> [fd, leases on it]
_leases: set[tuple[str, str]] = set()  # (side file, session id) held by this process


def _forget_leases() -> None:  # a forked child holds none of its parent's locks
    _lease_files.clear()
    _leases.clear()


os.register_at_fork(after_in_child=_forget_leases)


def _byte(session_id: str) -> int:
    return int.from_bytes(hashlib.blake2b(session_id.encode(), digest_size=7).digest(), "big")


def _take_lease(side: str | None, session_id: str) -> bool:
    """Lock the session's byte; False when another process or another lease here holds it."""
    with _leases_lock:
        if (side or "", session_id) in _leases:
            return False
        if side is not None:
            entry = _lease_files.get(side)
            if entry is None:
                entry = _lease_files[side] = [os.open(side, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644), 0]
            try:
                fcntl.lockf(entry[0], fcntl.LOCK_EX | fcntl.LOCK_NB, 1, _byte(session_id))
            except OSError:
                if not entry[1]:
                    os.close(entry[0])
                    del _lease_files[side]
                return False
            entry[1] += 1
        _leases.add((side or "", session_id))
        return True


def _drop_lease(side: str | None, session_id: str) -> None:
    with _leases_lock:
        if (side or "", session_id) not in _leases:
            return
        _leases.discard((side or "", session_id))
        entry = _lease_files.get(side) if side is not None else None
        if entry is None:
            return
        fcntl.lockf(entry[0], fcntl.LOCK_UN, 1, _byte(session_id))
        entry[1] -= 1
        if not entry[1]:
            os.close(entry[0])
            del _lease_files[side]  # type: ignore[arg-type]


# -- SQLite -------------------------------------------------------------------------------


def _connect(path: str, timeout: float, synchronous: str) -> sqlite3.Connection:
    """A connection in WAL mode to a database of this schema version, created if empty."""
    try:
        conn = sqlite3.connect(path, timeout=timeout, isolation_level=None, check_same_thread=False)
    except sqlite3.Error as e:
        raise SessionError(f"cannot open the session database {path}: {e}") from e
    try:
        version = conn.execute("PRAGMA user_version").fetchone()[0]
        if version > SCHEMA_VERSION:
            raise SessionError(f"the session database {path} has schema version {version}; this quorvel reads "
                               f"version {SCHEMA_VERSION} and older: use a newer quorvel")
        conn.execute("PRAGMA journal_mode=WAL")
        conn.execute(f"PRAGMA synchronous={synchronous}")
        if version < SCHEMA_VERSION:
            conn.execute("BEGIN IMMEDIATE")
            try:
                if conn.execute("PRAGMA user_version").fetchone()[0] < SCHEMA_VERSION:  # another process may have
                    for statement in _SCHEMA.split(";"):
                        if statement.strip():
                            conn.execute(statement)
                    conn.execute(f"PRAGMA user_version={SCHEMA_VERSION}")
                conn.execute("COMMIT")
            except BaseException:
                conn.execute("ROLLBACK")
                raise
    except sqlite3.DatabaseError as e:
        conn.close()
        raise SessionError(f"{path} is not a session database: {e}") from e
    except BaseException:
        conn.close()
        raise
    return conn


def list_sessions(path: str | os.PathLike[str]) -> list[str]:
    """The ids of the sessions stored in the database at `path`, oldest first ([] when there
    is no such file)."""
    path = os.fspath(path)
    if not os.path.exists(path):
        return []
    conn = _connect(path, 10.0, "NORMAL")
    try:
        return [row[0] for row in conn.execute("SELECT id FROM sessions ORDER BY created, id")]
    finally:
        conn.close()


_encode = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode


def _dumps(message: Any, session_id: str, position: int) -> str:
    try:
        return _encode(message)
    except (TypeError, ValueError, RecursionError) as e:
        raise SessionError(f"session {session_id!r}: message {position} is not JSON and cannot be stored: "
                           f"{e}") from None


class SQLiteSession:
    """One conversation in an SQLite database file; the file holds any number of them.

        session = quorvel.SQLiteSession("runs.db", "fix-the-tests")
        agent = quorvel.Agent(model, session=session)

    Several processes may use one file at once, each on its own sessions: a writer waits
    up to `timeout` seconds for another's transaction. Writing (`append`, `clear`, `delete`)
    needs the session's lease: an `Agent` holds it from its creation to `Agent.close()`
    or the end of its process; other writes take it for their own time. Reading
    (`load`, `fork`) never waits for it.
    """

    def __init__(self, path: str | os.PathLike[str], session_id: str, *, timeout: float = 10.0,
                 synchronous: str = "NORMAL") -> None:
        if not isinstance(session_id, str) or not session_id:
            raise ValueError(f"session_id must be a non-empty string; got {session_id!r}")
        if synchronous not in ("NORMAL", "FULL"):
            raise ValueError(f'synchronous must be "NORMAL" or "FULL"; got {synchronous!r}')
        self.path = os.fspath(path)
        self.session_id = session_id
        self.timeout = timeout
        self.synchronous = synchronous
        memory = self.path == ":memory:" or not self.path
        self._side = None if memory else os.path.realpath(self.path) + "-lease"
        self._lock = threading.Lock()
        self._leased = False
        self._end: int | None = None  # the number of messages stored, known while leased
        self._conn: sqlite3.Connection | None = None
        self._conn = _connect(self.path, timeout, synchronous)

    def __repr__(self) -> str:
        return f"SQLiteSession({self.path!r}, {self.session_id!r})"

    # -- the protocol -----------------------------------------------------------------------

    def load(self) -> list[Any]:
        with self._lock:  # not inside another thread's transaction on this connection
            rows = self._db().execute("SELECT message FROM messages WHERE session_id = ? ORDER BY position",
                                      (self.session_id,)).fetchall()
        return [json.loads(row[0]) for row in rows]

    def append(self, messages: list[Any], index: int | None = None) -> None:
        if index is not None and (isinstance(index, bool) or not isinstance(index, int) or index < 0):
            raise ValueError(f"index must be a position of 0 or more, or None; got {index!r}")
        texts = [_dumps(m, self.session_id, i) for i, m in enumerate(messages)]
        with self._writing() as conn:
            end = self._end if self._leased else None  # with the lease, no one else writes here
            if end is None:
                last = conn.execute("SELECT max(position) FROM messages WHERE session_id = ?",
                                    (self.session_id,)).fetchone()[0]
                end = 0 if last is None else last + 1
            if index is None:
                index = end
            elif index > end:
                raise SessionError(f"session {self.session_id!r} holds {end} messages: cannot store at {index}")
            if index + len(texts) < end:
                conn.execute("DELETE FROM messages WHERE session_id = ? AND position >= ?",
                             (self.session_id, index + len(texts)))
            try:
                for i, text in enumerate(texts, index):
                    conn.execute("INSERT OR REPLACE INTO messages (session_id, position, message) VALUES (?, ?, ?)",
                                 (self.session_id, i, text))
            except UnicodeEncodeError as e:  # a lone surrogate: no UTF-8 for it
                raise SessionError(f"session {self.session_id!r}: a message holds text that is not UTF-8 and "
                                   f"cannot be stored: {e}") from None
            if not end:  # the session's row comes with its first message
                self._touch(conn)
            self._end = None  # until the commit
        self._end = index + len(texts)

    def clear(self) -> None:
        with self._writing() as conn:
            conn.execute("DELETE FROM messages WHERE session_id = ?", (self.session_id,))
            self._touch(conn)
            self._end = None
        self._end = 0

    # -- the store --------------------------------------------------------------------------

    def list_sessions(self) -> list[str]:
        """The ids of the sessions in this session's database, oldest first."""
        with self._lock:
            return [row[0] for row in self._db().execute("SELECT id FROM sessions ORDER BY created, id")]

    def delete(self) -> None:
        """Remove the session and its messages from the database."""
        with self._writing() as conn:
            conn.execute("DELETE FROM messages WHERE session_id = ?", (self.session_id,))
            conn.execute("DELETE FROM sessions WHERE id = ?", (self.session_id,))
            self._end = None

    def fork(self, new_id: str) -> SQLiteSession:
        """A copy of this session under `new_id`, in the same database, to branch from.
        A session named `new_id` must not exist yet."""
        fork = SQLiteSession(self.path, new_id, timeout=self.timeout, synchronous=self.synchronous)
        try:
            with fork._writing() as conn:
                if conn.execute("SELECT 1 FROM sessions WHERE id = ? UNION SELECT 1 FROM messages "
                                "WHERE session_id = ?", (new_id, new_id)).fetchone():
                    raise SessionError(f"session {new_id!r} exists already in {self.path}")
                conn.execute("INSERT INTO messages (session_id, position, message) SELECT ?, position, message "
                             "FROM messages WHERE session_id = ?", (new_id, self.session_id))
                fork._touch(conn)
        except BaseException:
            fork.close()
            raise
        return fork

    # -- the lease --------------------------------------------------------------------------

    def acquire(self) -> None:
        """Take the session's lease, until `release`, `close` or the end of the process.
        Raises `SessionInUse` when it is held: by another live agent, or through this very
        object (an agent that has it already)."""
        if self._leased:
            raise SessionInUse(self._in_use())
        self._take()
        try:
            with self._lock:  # who holds it, for the error that another agent gets
                self._db().execute("INSERT INTO sessions (id, created, holder) VALUES (?, ?, ?) "
                                   "ON CONFLICT (id) DO UPDATE SET holder = excluded.holder",
                                   (self.session_id, time.time(), f"pid {os.getpid()} on {socket.gethostname()}"))
        except BaseException:
            self.release()
            raise

    def release(self) -> None:
        """Give the lease back (a no-op without it)."""
        if self._leased:
            self._leased = False
            _drop_lease(self._side, self.session_id)

    def close(self) -> None:
        """Release the lease and close the database connection."""
        self.release()
        conn, self._conn = self._conn, None
        if conn is not None:
            conn.close()

    def __enter__(self) -> SQLiteSession:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    # -- inside -----------------------------------------------------------------------------

    def _take(self) -> None:
        if self._leased:
            return
        if not _take_lease(self._side, self.session_id):
            raise SessionInUse(self._in_use())
        self._leased, self._end = True, None

    def _in_use(self) -> str:
        try:
            row = self._db().execute("SELECT holder FROM sessions WHERE id = ?", (self.session_id,)).fetchone()
        except sqlite3.Error:
            row = None
        holder = f" ({row[0]})" if row and row[0] else ""
        return (f"session {self.session_id!r} in {self.path} is in use by another live agent{holder}; close that "
                "agent or pick another session id")

    def _db(self) -> sqlite3.Connection:
        if self._conn is None:
            raise SessionError(f"{self!r} is closed")
        return self._conn

    @contextmanager
    def _writing(self) -> Iterator[sqlite3.Connection]:
        """One write transaction, under the lease (taken for its time when not held)."""
        own = not self._leased
        if own:
            self._take()
        try:
            with self._lock:
                conn = self._db()
                conn.execute("BEGIN IMMEDIATE")
                try:
                    yield conn
                    conn.execute("COMMIT")
                except BaseException:
                    conn.execute("ROLLBACK")
                    raise
        finally:
            if own:
                self.release()

    def _touch(self, conn: sqlite3.Connection) -> None:
        # a row per session, so that one without messages is listed too (written once: an
        # update here would cost a page more in every commit)
        conn.execute("INSERT OR IGNORE INTO sessions (id, created) VALUES (?, ?)", (self.session_id, time.time()))


# -- the sink -----------------------------------------------------------------------------


class SessionSink:
    """Stores the top agent's conversation in `session` as its events tell it changed.

    It takes the session's lease (when the session has one) and loads what is stored:
    `messages`. Then each `Appended` of a run without a parent run is stored as it comes. An
    assistant reply that calls tools is stored when it arrives (`ModelReply`), before its
    tools run, so that a process killed inside a tool keeps the model's turn; the engine's
    own record of it replaces it after the step, and a reply that never reached the
    conversation is taken back at the run's end. At each run's start, what is stored is
    brought in line with the conversation the run starts from.
    """

    def __init__(self, session: Session) -> None:
        if not isinstance(session, Session):
            raise TypeError(f"a session needs load(), append() and clear() (quorvel.Session); got "
                            f"{type(session).__name__}")
        self.session = session
        acquire = getattr(session, "acquire", None)
        if callable(acquire):
            acquire()
        self.messages: list[Any] = session.load()  # what is stored, as far as this sink knows
        self._nested: set[str] = set()  # runs of sub-agents
        self._pending: int | None = None  # where a reply stored ahead of its step sits
        self._paused: list[Any] = []

    def sync(self, messages: list[Any]) -> None:
        """Make the stored conversation `messages`, rewriting only from the first difference."""
        stored = self.messages
        n = min(len(stored), len(messages))
        i = next((k for k in range(n) if stored[k] != messages[k]), n)
        if i < len(stored) or i < len(messages):
            self._store(list(messages[i:]), i)

    def __call__(self, event: Event) -> None:
        if event.agent or event.run_id in self._nested:
            if isinstance(event, RunEnd):
                self._nested.discard(event.run_id)
            return
        if isinstance(event, Appended):
            self._paused = []  # a paused turn goes into the conversation whole, or not at all
            self._store(event.messages, event.index)
        elif isinstance(event, ModelReply):
            blocks = self._paused + (event.content if isinstance(event.content, list) else [])
            self._paused = blocks if event.stop_reason == "pause_turn" else []
            if not self._paused and any(isinstance(b, dict) and b.get("type") == "tool_use" for b in blocks):
                at = len(self.messages) if self._pending is None else self._pending
                self._store([{"role": "assistant", "content": blocks}], at)
                self._pending = at
        elif isinstance(event, RunStart):
            if event.parent_run_id is not None:
                self._nested.add(event.run_id)
                return
            self._pending, self._paused = None, []
            self.sync(event.messages)
        elif isinstance(event, RunEnd):
            if self._pending is not None:  # the reply stored ahead never reached the conversation
                self._store([], self._pending)
            self._paused = []

    def close(self) -> None:
        """Give the session's lease back."""
        release = getattr(self.session, "release", None)
        if callable(release):
            release()

    def _store(self, messages: list[Any], index: int) -> None:
        if index > len(self.messages):  # an earlier store failed; the next run's start mends it
            raise SessionError(f"the session holds {len(self.messages)} messages: cannot store at {index}")
        self._pending = None
        stored, same = self.messages, 0
        while same < len(messages) and index + same < len(stored) and messages[same] == stored[index + same]:
            same += 1  # kept as they are (a reply stored ahead, now with its results)
        if same == len(messages) and index + same == len(stored):
            return
        self.session.append(messages[same:], index + same)
        stored[index:] = messages
