"""An engine belongs to the thread that is stepping it: other threads are refused."""

import functools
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


# Each use is prepared (its bound method fetched) either before the step begins or
# while it runs, then called while it runs: the rule holds where the method runs.
USES = {
    "step": lambda e: functools.partial(e.step, [{"type": "text", "text": "x"}]),
    "add": lambda e: functools.partial(e.add, "user", "hi"),
    "messages": lambda e: lambda: e.messages,
    "messages getter": lambda e: functools.partial(type(e).messages.fget, e),
    "set messages": lambda e: functools.partial(setattr, e, "messages", []),
    "reset": lambda e: e.reset,
    "reset through the class": lambda e: functools.partial(_quorvel.Engine.reset, e),
    "remove_tool": lambda e: functools.partial(e.remove_tool, "Bash"),
    "tool_schemas": lambda e: e.tool_schemas,
    "system_prompt": lambda e: functools.partial(setattr, e, "system_prompt", "p"),
    "register": lambda e: functools.partial(e.register_tool, lambda: "x", name="t", description="d"),
    "subagent": lambda e: functools.partial(e.add_subagent, "s", _quorvel.SubAgent("d", lambda m, t: [])),
    "threads": lambda e: functools.partial(setattr, e, "threads", 2),
}


@pytest.mark.parametrize("bound_before", [False, True], ids=["looked up during", "bound before"])
@pytest.mark.parametrize("prepare", USES.values(), ids=USES.keys())
def test_other_threads_are_refused_while_a_step_runs(prepare, bound_before):
    engine = _quorvel.Engine()
    inside, release, seen = threading.Event(), threading.Event(), []

    @engine.tool(name="hold", description="waits")
    def hold() -> str:
        seen.append(len(engine.messages))  # re-entry from the stepping thread is fine
        inside.set()
        release.wait(30)
        return "held"

    use = prepare(engine) if bound_before else None
    stepper = threading.Thread(target=engine.step, args=([tool_use("hold", {})],))
    stepper.start()
    try:
        assert inside.wait(30)
        with pytest.raises(RuntimeError, match="^Engine is busy: step\\(\\) is running in another thread$"):
            (use or prepare(engine))()
        repr(engine)  # the type and repr stay reachable
    finally:
        release.set()
        stepper.join(30)
    # Nothing the refused call would have done happened: the step's result is kept.
    assert seen == [1] and engine.messages[-1]["content"][0]["content"] == "held"
    prepare(engine)()  # once the step is over, any thread may use it again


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
    bound = [functools.partial(sub.step, []), sub.reset, sub.tool_schemas]  # before the step began
    stepper = threading.Thread(target=sub.step, args=([tool_use("hold", {})],))
    stepper.start()
    try:
        assert inside.wait(30)
        for use in [lambda: sub.step([]), lambda: sub.messages, lambda: sub.reset(), *bound]:
            with pytest.raises(RuntimeError, match="^Engine is busy"):
                use()
    finally:
        release.set()
        stepper.join(30)
    assert sub.messages[-1]["content"][0]["content"] == "held"
