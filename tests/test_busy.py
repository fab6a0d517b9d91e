"""An engine belongs to the thread that is stepping it: other threads are refused."""

import threading
import time

import pytest

import _quorvel
from conftest import tool_use

BUSY = "Engine is busy: step() is running in another thread"


def sleeping_engine():
    engine = _quorvel.Engine()

    @engine.tool(name="nap", description="sleeps")
    def nap() -> str:
        time.sleep(0.05)  # lets the other threads in
        return "rested"

    return engine


def test_four_threads_stepping_one_engine():
    engine = sleeping_engine()
    refused, errors = [], []

    def worker(k):
        for i in range(20):
            try:
                engine.step([tool_use("nap", {}, id=f"{k}-{i}-a"), tool_use("nap", {}, id=f"{k}-{i}-b")])
            except RuntimeError as e:
                refused.append(str(e))
            except Exception as e:  # noqa: BLE001 - any other failure is the fault
                errors.append(repr(e))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors and refused and set(refused) == {BUSY}
    # Every tool_use of every step that ran has its result.
    uses = [b["id"] for m in engine.messages if m["role"] == "assistant" for b in m["content"]]
    results = [b["tool_use_id"] for m in engine.messages if m["role"] == "user" for b in m["content"]]
    assert uses == results and len(uses) == 2 * (80 - len(refused))


@pytest.mark.parametrize("use", [
    lambda e: e.step([{"type": "text", "text": "x"}]),
    lambda e: e.add("user", "hi"),
    lambda e: e.messages,
    lambda e: setattr(e, "messages", []),
    lambda e: e.reset(),
    lambda e: e.tool_schemas(),
    lambda e: setattr(e, "system_prompt", "p"),
    lambda e: e.register_tool(lambda: "x", name="t", description="d"),
    lambda e: e.add_subagent("s", _quorvel.SubAgent("d", lambda m, t: [])),
], ids=["step", "add", "messages", "set messages", "reset", "tool_schemas", "system_prompt", "register", "subagent"])
def test_other_threads_are_refused_while_a_step_runs(use):
    engine = _quorvel.Engine()
    inside, release, seen = threading.Event(), threading.Event(), []

    @engine.tool(name="hold", description="waits")
    def hold() -> str:
        seen.append(len(engine.messages))  # re-entry from the stepping thread is fine
        inside.set()
        release.wait(30)
        return "held"

    stepper = threading.Thread(target=engine.step, args=([tool_use("hold", {})],))
    stepper.start()
    try:
        assert inside.wait(30)
        with pytest.raises(RuntimeError, match="^Engine is busy: step\\(\\) is running in another thread$"):
            use(engine)
        repr(engine)  # the type and repr stay reachable
    finally:
        release.set()
        stepper.join(30)
    assert seen == [1] and engine.messages[-1]["content"][0]["content"] == "held"
    use(engine)  # once the step is over, any thread may use it again


def test_subagent_is_kept_out_while_it_or_its_parent_steps():
    engine = _quorvel.Engine()
    sub = _quorvel.SubAgent("helper", lambda m, t: [])
    engine.add_subagent("helper", sub)
    inside, release = threading.Event(), threading.Event()

    @sub.tool(name="hold", description="waits")
    def hold() -> str:
        inside.set()
        release.wait(30)
        return "held"

    engine.step([tool_use("helper", {"task": "go"})])
    stepper = threading.Thread(target=sub.step, args=([tool_use("hold", {})],))
    stepper.start()
    try:
        assert inside.wait(30)
        for use in (lambda: sub.step([]), lambda: sub.messages, lambda: sub.reset()):
            with pytest.raises(RuntimeError, match="^Engine is busy"):
                use()
    finally:
        release.set()
        stepper.join(30)
    assert sub.messages[-1]["content"][0]["content"] == "held"
