"""What storing a run in an SQLiteSession costs, against the same run without a session.

A scripted model answers a 20-turn run: each turn calls one function tool, then an
answer; each model call sleeps 20 ms, as the fastest real servers take. The run is timed
with and without `Agent(session=SQLiteSession(...))`, interleaved, and each append to the
database is timed on its own, and so is the session's sink as a whole: the wall-clock
ratio on a busy machine moves by a few percent from run to run, the time spent in the sink
does not. When `run` returns, a separate connection reads the session
back: every message must be on disk, the same as the run's conversation.
"""

from __future__ import annotations

import os
import sqlite3
import statistics
import sys
import tempfile
import time
from contextlib import closing
from typing import Any

import quorvel
import quorvel.sessions
from quorvel.events import Event
from quorvel.sessions import SessionSink, SQLiteSession

TURNS = 20
MODEL_SECONDS = 0.020
RUNS = 11


class TimedSink(SessionSink):
    """The sink that Agent(session=...) adds, timing all the work it does for the run."""

    seconds: list[float] = []

    def __call__(self, event: Event) -> None:
        start = time.perf_counter()
        super().__call__(event)
        self.seconds.append(time.perf_counter() - start)


class TimedSession(SQLiteSession):
    """An SQLiteSession that notes how long each append takes, and for how many messages."""

    appends: list[tuple[float, int]] = []

    def append(self, messages: list[Any], index: int | None = None) -> None:
        start = time.perf_counter()
        super().append(messages, index)
        self.appends.append((time.perf_counter() - start, len(messages)))


def one_run(session: SQLiteSession | None) -> tuple[float, quorvel.RunResult]:
    engine = quorvel.Engine("Be brief.", tools=False)

    @engine.tool("echo", "Echo the text back.")
    def echo(text: str) -> str:
        return text

    calls = 0

    def model(system_prompt: str, messages: list[Any], tools: list[Any]) -> quorvel.Reply:
        nonlocal calls
        calls += 1
        time.sleep(MODEL_SECONDS)
        if calls > TURNS:
            return quorvel.Reply([{"type": "text", "text": f"Done after {TURNS} turns."}], "end")
        return quorvel.Reply([{"type": "text", "text": f"Turn {calls}: echoing."},
                              {"type": "tool_use", "id": f"call_{calls}", "name": "echo",
                               "input": {"text": f"turn {calls} " + "x" * 200}}], "tool_use")

    with quorvel.Agent(model, engine=engine, max_turns=TURNS + 1, session=session) as agent:
        start = time.perf_counter()
        result = agent.run("Echo twenty times.")
        return time.perf_counter() - start, result


def on_disk(path: str, session_id: str) -> list[Any]:
    """The session's messages as another connection reads them."""
    import json

    with closing(sqlite3.connect(path)) as conn:
        rows = conn.execute("SELECT message FROM messages WHERE session_id = ? ORDER BY position", (session_id,))
        return [json.loads(row[0]) for row in rows]


def main() -> int:
    quorvel.sessions.SessionSink = TimedSink  # type: ignore[misc]
    plain, stored = [], []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "sessions.db")
        for i in range(RUNS):
            t, reference = one_run(None)
            plain.append(t)
            with TimedSession(path, f"run-{i}") as session:
                t, result = one_run(session)
            stored.append(t)
            assert result.answer == reference.answer == f"Done after {TURNS} turns.", (result.answer, reference.answer)
            assert result.messages == reference.messages, "the session changed the conversation"
            assert on_disk(path, f"run-{i}") == result.messages, "a message is missing on disk when run returns"
            assert len(result.messages) == 2 * TURNS + 2

    appends = TimedSession.appends
    in_run = statistics.median(t for t, _ in appends) * 1e6
    TimedSession.appends = []
    with tempfile.TemporaryDirectory() as tmp, TimedSession(os.path.join(tmp, "hot.db"), "hot") as session:
        session.acquire()
        for message in reference.messages * 10:
            session.append([message])
    back_to_back = statistics.median(t for t, _ in TimedSession.appends) * 1e6
    per_message = statistics.median(t / n for t, n in appends if n) * 1e6
    messages = sum(n for _, n in appends) / RUNS
    ours, reference = statistics.median(stored), statistics.median(plain)
    overhead = ours / reference - 1
    in_sink = sum(TimedSink.seconds) / RUNS
    print(f"a {TURNS}-turn run, model calls of {MODEL_SECONDS * 1e3:.0f} ms, median of {RUNS} runs:")
    print(f"  without a session (reference)  {reference * 1e3:8.1f} ms")
    print(f"  with an SQLiteSession          {ours * 1e3:8.1f} ms   ratio {ours / reference:.3f}x "
          f"(overhead {overhead:+.1%}, target <= +5%)")
    print(f"  best of {RUNS}: {min(plain) * 1e3:.1f} ms and {min(stored) * 1e3:.1f} ms, ratio "
          f"{min(stored) / min(plain):.3f}x")
    print(f"  time in the session's sink per run {in_sink * 1e3:.1f} ms = {in_sink / reference:.2%} of the reference "
          "(the same cost, measured where it is spent)")
    print(f"  appends per run {len(appends) / RUNS:.0f}, messages written per run {messages:.0f} "
          f"(a reply that calls tools is stored before they run, then with its results)")
    print(f"  one append in the run, median       {in_run:8.1f} us (target <= 100 us; the CPU is cold after each wait)")
    print(f"  one stored message in the run, median {per_message:6.1f} us")
    print(f"  one append back to back, median     {back_to_back:8.1f} us (the run's messages, one append each)")
    print("  every message was on disk, read by another connection, when run returned")
    return 0


if __name__ == "__main__":
    sys.exit(main())
