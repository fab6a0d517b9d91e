"""Sessions: the SQLite store, its lease, and a conversation that outlives a killed process."""

import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import textwrap
from contextlib import closing

import pytest

import quorvel
from quorvel.events import Appended, ModelReply, RunEnd, RunStart
from quorvel.sessions import SessionError, SessionInUse, SessionSink, SQLiteSession, list_sessions

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def user(text):
    return {"role": "user", "content": text}


def said(text):
    return {"role": "assistant", "content": [{"type": "text", "text": text}]}


def calls(*ids):
    return {"role": "assistant", "content": [{"type": "tool_use", "id": i, "name": "work", "input": {}} for i in ids]}


def results(*ids, text="ok"):
    return {"role": "user", "content": [{"type": "tool_result", "tool_use_id": i, "content": text} for i in ids]}


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "sessions.db")


@pytest.fixture
def session(db):
    with SQLiteSession(db, "s") as s:
        yield s


def child(code, *args):
    """A Python process running `code`, with this checkout's quorvel first on its path."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([ROOT, HERE, os.environ.get("PYTHONPATH", "")])}
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *args], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


# -- the store ----------------------------------------------------------------------------


def test_append_replace_and_load_in_a_fresh_connection(db, session):
    session.append([user("task")])
    session.append([calls("a"), results("a")])
    session.append([said("folded")], 1)  # a smaller index replaces from there on
    session.append([user("next"), said("done")])
    expected = [user("task"), said("folded"), user("next"), said("done")]
    assert session.load() == expected
    with closing(sqlite3.connect(db)) as other:  # on disk, one row per message, in order
        rows = other.execute("SELECT position, message FROM messages WHERE session_id = 's' ORDER BY position")
        assert [(p, json.loads(m)) for p, m in rows] == list(enumerate(expected))
    session.append([], 2)
    assert session.load() == expected[:2]
    with pytest.raises(SessionError, match=r"^session 's' holds 2 messages: cannot store at 3$"):
        session.append([user("gap")], 3)
    session.clear()
    assert session.load() == []
    assert list_sessions(db) == ["s"]  # cleared, not deleted
    session.acquire()  # what is stored is counted once while the lease is held: it must follow
    for change in (session.clear, session.delete):
        session.append([user("a"), user("b")])
        change()
        session.append([user("c")])
        session.append([user("d")], 1)
        assert session.load() == [user("c"), user("d")] and list_sessions(db) == ["s"]
    session.release()


@pytest.mark.parametrize("message, why", [
    ({"x": float("nan")}, "is not JSON and cannot be stored: Out of range float"),
    ({"x": object()}, "is not JSON and cannot be stored: Object of type object"),
    ({"x": "\udc80"}, "holds text that is not UTF-8"),
], ids=["nan", "object", "lone-surrogate"])
def test_a_message_that_is_not_json_is_refused_and_nothing_is_stored(session, message, why):
    session.append([user("task")])
    with pytest.raises(SessionError, match=why):
        session.append([said("fine"), message])
    assert session.load() == [user("task")]


def test_list_fork_delete(db, session):
    assert list_sessions(str(db) + ".missing") == []
    session.append([user("task"), said("answer")])
    with SQLiteSession(db, "other") as other:
        other.append([user("another")])
        fork = session.fork("branch")
        with fork:
            fork.append([user("only in the branch")])
            assert fork.load() == [user("task"), said("answer"), user("only in the branch")]
            assert session.load() == [user("task"), said("answer")]
            with pytest.raises(SessionError, match="^session 'other' exists already in "):
                session.fork("other")
            assert list_sessions(db) == session.list_sessions() == ["s", "other", "branch"]
            other.delete()
            assert list_sessions(db) == ["s", "branch"]
            assert other.load() == []


def test_schema_version_newer_refused_and_not_a_database(db, tmp_path):
    SQLiteSession(db, "s").close()
    with closing(sqlite3.connect(db, isolation_level=None)) as conn:
        assert conn.execute("PRAGMA user_version").fetchone()[0] == quorvel.sessions.SCHEMA_VERSION == 1
        assert conn.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        conn.execute("PRAGMA user_version = 2")
    for open_it in (lambda: SQLiteSession(db, "s"), lambda: list_sessions(db)):
        with pytest.raises(SessionError, match=r"has schema version 2; this quorvel reads version 1 and older: "
                                               r"use a newer quorvel$"):
            open_it()
    junk = tmp_path / "junk.db"
    junk.write_bytes(b"not a database at all, " * 100)
    with pytest.raises(SessionError, match=r"junk.db is not a session database: file is not a database$"):
        SQLiteSession(junk, "s")


# -- the lease ----------------------------------------------------------------------------

HOLD = """
    import sys
    from quorvel.sessions import SQLiteSession
    s = SQLiteSession(sys.argv[1], sys.argv[2])
    s.acquire()
    print("held", flush=True)
    sys.stdin.read()
"""


def test_lease_in_this_process_in_another_and_after_a_kill(db):
    first = SQLiteSession(db, "s")
    second = SQLiteSession(db, "s")
    try:
        first.acquire()
        in_use = (rf"^session 's' in {re.escape(db)} is in use by another live agent \(pid {os.getpid()} on .+\); "
                  "close that agent or pick another session id$")
        with pytest.raises(SessionInUse, match=in_use):
            second.acquire()
        with pytest.raises(SessionInUse):  # writing needs it too; reading does not
            second.append([user("x")])
        first.append([user("task")])
        assert second.load() == [user("task")]
        with SQLiteSession(db, "another") as another:  # other sessions of the file are free
            another.acquire()
        first.close()
        second.acquire()
        second.release()

        holder = child(HOLD, db, "s")
        assert holder.stdout.readline() == "held\n"
        with pytest.raises(SessionInUse, match=rf"pid {holder.pid} on "):
            second.acquire()
        holder.kill()  # SIGKILL: the system drops its lock
        holder.communicate()
        second.acquire()
        second.append([said("after the kill")])
        assert second.load() == [user("task"), said("after the kill")]
    finally:
        first.close()
        second.close()


WRITER = """
    import sys
    from quorvel.sessions import SQLiteSession
    sys.stdin.readline()  # both start together
    with SQLiteSession(sys.argv[1], sys.argv[2], timeout=60) as s:
        s.acquire()
        for i in range(200):
            s.append([{"role": "user", "content": f"{sys.argv[2]} {i}"}])
        s.fork(sys.argv[2] + "-fork")
    print("done", flush=True)
"""


def test_two_processes_write_one_database_at_once(db):
    SQLiteSession(db, "setup").close()
    writers = [child(WRITER, db, name) for name in ("a", "b")]
    for w in writers:
        w.stdin.write("go\n")
        w.stdin.flush()
    for w in writers:
        out, err = w.communicate(timeout=120)
        assert (out, w.returncode) == ("done\n", 0), err
    for name in ("a", "b", "a-fork", "b-fork"):
        with SQLiteSession(db, name) as s:
            assert s.load() == [user(f"{name[0]} {i}") for i in range(200)]
    assert sorted(list_sessions(db)) == ["a", "a-fork", "b", "b-fork"]


APPENDER = """
    import sys
    from quorvel.sessions import SQLiteSession
    s = SQLiteSession(sys.argv[1], "s")
    s.acquire()
    n = len(s.load())
    while True:
        s.append([{"role": "user", "content": [{"type": "text", "text": f"message {n} " + "x" * (n % 5000)}]}])
        print(n, flush=True)
        n += 1
"""


def test_kill_9_in_the_middle_of_appends_loses_nothing_acknowledged_and_tears_nothing(db):
    acknowledged = 0
    for _ in range(3):  # each child goes on from what the last one left
        writer = child(APPENDER, db)
        for _ in range(50):  # let it store 50 more, then kill it wherever it is
            acknowledged = max(acknowledged, int(writer.stdout.readline()) + 1)
        writer.kill()
        writer.communicate()
        with SQLiteSession(db, "s") as s:
            stored = s.load()
        assert len(stored) >= acknowledged
        assert [m["content"][0]["text"] for m in stored] == [f"message {n} " + "x" * (n % 5000)
                                                              for n in range(len(stored))]
    with closing(sqlite3.connect(db)) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"


# -- the sink -----------------------------------------------------------------------------


def test_sink_stores_the_top_runs_appended_and_takes_back_an_unfinished_reply(session):
    sink = SessionSink(session)
    assert sink.messages == []
    usage = quorvel.Usage()
    events = [
        RunStart("", "task", "", [], "m", [], run_id="r1"),
        Appended("", 0, [user("task")], run_id="r1"),
        # a reply that calls tools is stored before they run ...
        ModelReply("", "tool_use", usage, 0.1, run_id="r1", content=calls("a")["content"]),
    ]
    for event in events:
        sink(event)
    assert session.load() == [user("task"), calls("a")]
    # ... a sub-agent's run inside the call is not the conversation ...
    for event in [RunStart("helper", "sub", "", [], "m", [], run_id="r2", parent_run_id="r1", parent_call_id="a"),
                  Appended("helper", 0, [user("sub")], run_id="r2"),
                  ModelReply("helper", "tool_use", usage, 0.1, run_id="r2", content=calls("x")["content"])]:
        sink(event)
    assert session.load() == [user("task"), calls("a")]
    # ... and the engine's own record replaces it after the step
    sink(Appended("", 1, [calls("a"), results("a")], run_id="r1"))
    assert session.load() == [user("task"), calls("a"), results("a")]
    # a paused turn is stored whole, and taken back when the run ends without it
    sink(ModelReply("", "pause_turn", usage, 0.1, run_id="r1", content=[{"type": "text", "text": "so far"}]))
    assert len(session.load()) == 3
    sink(ModelReply("", "tool_use", usage, 0.1, run_id="r1", content=calls("b")["content"]))
    assert session.load()[3]["content"] == [{"type": "text", "text": "so far"}, *calls("b")["content"]]
    sink(RunEnd("", None, None, usage, 1, "KeyboardInterrupt", run_id="r1"))
    assert session.load() == [user("task"), calls("a"), results("a")]
    # the next run starts from a conversation changed by hand: stored from the first difference
    sink(RunStart("", "again", "", [], "m", [user("task"), said("rewritten")], run_id="r3"))
    assert session.load() == sink.messages == [user("task"), said("rewritten")]
    sink.close()
    assert not session._leased


def test_sink_takes_the_lease(db, session):
    sink = SessionSink(session)
    with SQLiteSession(db, "s") as other, pytest.raises(SessionInUse):
        SessionSink(other)
    sink.close()


# -- an agent on a session, killed and resumed ---------------------------------------------

STEPS = 4

# An agent on a session whose scripted model calls the tool `work` STEPS times (twice in
# one reply at step 2; step 3 comes after a paused turn), then answers; it kills itself with
# SIGKILL at the point named by argv[3]: "model:k" inside its k-th model call, "tool:k"
# inside the tool call of step k, "none" never.
AGENT = """
    import os, signal, sys
    import quorvel
    path, name, point = sys.argv[1:4]
    where, _, at = point.partition(":")

    def die(here, n):
        if where == here and n == int(at):
            os.kill(os.getpid(), signal.SIGKILL)

    engine = quorvel.Engine("Be brief.", tools=False)

    @engine.tool("work", "Do one piece of work.")
    def work(step: int, part: int = 0) -> str:
        die("tool", step)
        return f"step {step}.{part} done"

    def step(n):
        uses = [{"type": "tool_use", "id": f"w{n}.{p}", "name": "work", "input": {"step": n, "part": p}}
                for p in range(2 if n == 2 else 1)]
        return quorvel.Reply([{"type": "text", "text": f"step {n}"}, *uses], "tool_use")

    replies = [step(1), step(2), quorvel.Reply([{"type": "text", "text": "thinking"}], "pause_turn"),
               *[step(n) for n in range(3, STEPS + 1)], quorvel.Reply([{"type": "text", "text": "all done"}], "end")]
    calls = []

    def model(system_prompt, messages, tools):
        calls.append(1)
        die("model", len(calls))
        return replies[len(calls) - 1]

    with quorvel.Agent(model, engine=engine, session=quorvel.SQLiteSession(path, name)) as agent:
        print(agent.run("do the work").answer, flush=True)
""".replace("STEPS", str(STEPS))


def run_agent(db, name, point):
    proc = child(AGENT, db, name, point)
    out, err = proc.communicate(timeout=120)
    return proc.returncode, out, err


@pytest.fixture(scope="module")
def whole(tmp_path_factory):
    """The conversation of a run that was not killed."""
    db = str(tmp_path_factory.mktemp("whole") / "s.db")
    code, out, err = run_agent(db, "whole", "none")
    assert (code, out) == (0, "all done\n"), err
    with SQLiteSession(db, "whole") as s:
        messages = s.load()
    assert len(messages) == 2 + 2 * STEPS
    return messages


@pytest.mark.parametrize("point, kept, open_calls", [
    ("model:1", 1, 0),  # only the task
    ("model:3", 5, 0),  # the task and two whole steps
    ("model:4", 5, 0),  # the same: a paused turn is not stored until it is whole
    ("tool:1", 1, 1),  # the reply that called the tool, answered "interrupted" on resume
    ("tool:2", 3, 2),  # both calls of the reply
    ("tool:3", 5, 1),  # the reply after a pause, with the paused part
    ("model:6", 9, 0),  # every step, but not the answer
])
def test_resume_after_kill_9(db, whole, point, kept, open_calls):
    code, out, err = run_agent(db, "s", point)
    assert code == -signal.SIGKILL, (out, err)
    with SQLiteSession(db, "s") as stored:
        assert stored.load() == whole[:kept + (1 if open_calls else 0)]

    sent = []

    def model(system_prompt, messages, tools):
        sent.append(messages)
        return quorvel.Reply([{"type": "text", "text": "resumed"}], "end")

    session = SQLiteSession(db, "s")
    with quorvel.Agent(model, engine=quorvel.Engine(tools=False), session=session) as agent:
        if open_calls:  # the fix is stored at once
            uses = [b for b in whole[kept]["content"] if b["type"] == "tool_use"]
            answered = [{"content": "interrupted", "is_error": True, "tool_use_id": c["id"], "type": "tool_result"}
                        for c in uses]
            assert len(uses) == open_calls
            assert session.load() == [*whole[:kept + 1], {"role": "user", "content": answered}]
        result = agent.run("go on")
        assert result.answer == "resumed"
        assert session.load() == result.messages == agent.engine.messages
        with pytest.raises(SessionInUse, match=r"^session 's' in .* is in use by another live agent \(pid "):
            quorvel.Agent(model, session=SQLiteSession(db, "s"))
    assert sent[0] == result.messages[:-1]
    for i, message in enumerate(sent[0]):  # every call has its result in the next message
        if message["role"] == "assistant":
            ids = [b["id"] for b in message["content"] if b.get("type") == "tool_use"]
            assert [b["tool_use_id"] for b in sent[0][i + 1]["content"] if b.get("type") == "tool_result"] == ids
    session.acquire()  # the agent's close gave the lease back
    session.close()


def test_an_empty_session_takes_the_engines_conversation_and_a_wrong_session_is_refused(db):
    def model(system_prompt, messages, tools):
        return quorvel.Reply([{"type": "text", "text": "ok"}], "end")

    engine = quorvel.Engine(tools=False)
    engine.messages = [user("before"), said("an earlier answer")]
    with SQLiteSession(db, "s") as session, quorvel.Agent(model, engine=engine, session=session) as agent:
        assert session.load() == engine.messages
        with pytest.raises(SessionInUse):  # the same session object given to a second agent
            quorvel.Agent(model, session=session)
        agent.run("and now")
        assert session.load() == engine.messages and len(engine.messages) == 4
    with pytest.raises(TypeError, match=r"^a session needs load\(\), append\(\) and clear\(\) \(quorvel.Session\); "
                                        r"got str$"):
        quorvel.Agent(model, session="runs.db")


class ListSession:
    """Another store, through the protocol alone: a list, which can be made to fail."""

    def __init__(self):
        self.stored, self.broken = [], False

    def load(self):
        return list(self.stored)

    def append(self, messages, index=None):
        if self.broken:
            raise OSError("disk full")
        self.stored[len(self.stored) if index is None else index:] = messages

    def clear(self):
        self.stored = []


def test_a_store_of_ones_own_and_a_failed_write_mended_at_the_next_run(capfd):
    answers = iter(["first", "second", "third"])

    def model(system_prompt, messages, tools):
        return quorvel.Reply([{"type": "text", "text": next(answers)}], "end")

    store = ListSession()
    with quorvel.Agent(model, engine=quorvel.Engine(tools=False), session=store) as agent:
        agent.run("one")
        store.broken = True
        agent.run("two")  # the run goes on; the error is reported once
        assert store.stored == agent.engine.messages[:2]
        store.broken = False
        agent.run("three")
        assert store.stored == agent.engine.messages and len(store.stored) == 6
    assert capfd.readouterr().err.count("OSError: disk full") == 1


def test_import_quorvel_leaves_sqlite_unloaded():
    probe = child("""
        import sys
        import quorvel
        assert quorvel.Agent  # the agent needs no sessions until it is given one
        print("sqlite3" in sys.modules, "quorvel.sessions" in sys.modules, quorvel.SQLiteSession.__module__)
    """)
    out, err = probe.communicate(timeout=60)
    assert out == "False False quorvel.sessions\n", err
