"""Trajectories written by hand for the page's tests and its benchmark: every kind of tool call,
an error result, a sub-agent, and text meant to run as script."""

import json
import os

from quorvel import Usage
from quorvel import events as ev

HOSTILE = ('<script>window.pwned = 1; document.title = "pwned"</script>'
           '</script><script>window.pwned = 2</script><!-- <img src=x onerror="window.pwned=3"> '
           '"onload="window.pwned=4" \u2028 \u2029 &amp; ]]>')


def use(id, name, **input):
    return {"type": "tool_use", "id": id, "name": name, "input": input}


def result(id, text, error=False):
    return {"type": "tool_result", "tool_use_id": id, "content": text, "is_error": error}


class Clock:
    def __init__(self, start=1_766_000_000.0):
        self.now = start

    def __call__(self, step=0.0):
        self.now += step
        return self.now


def turn(out, run_id, clock, content, results, tokens=(1200, 80, 0), agent="", model_secs=0.8, tool_secs=0.3,
         index=None, subrun=None):
    """One model call and the calls it asked for: the events in the order a run emits them."""
    kw = {"run_id": run_id}
    out.append(ev.ModelRequest(agent, index or 0, 4, time=clock(0.01), **kw))
    out.append(ev.ModelReply(agent, None if results else "end_turn", Usage(*tokens), model_secs, content=content,
                             model="scripted-1", time=clock(model_secs), **kw))
    out.append(ev.Appended(agent, index or 0, [{"role": "assistant", "content": content}], time=clock(), **kw))
    calls = [b for b in content if b["type"] == "tool_use"]
    for block in calls:
        out.append(ev.ToolCall(agent, block["id"], block["name"], block["input"], time=clock(0.001), **kw))
    if subrun is not None:
        out.extend(subrun(clock))
    blocks = []
    for block, (text, error) in zip(calls, results):
        out.append(ev.ToolResult(agent, block["id"], block["name"], text, error, tool_secs, time=clock(tool_secs),
                                 **kw))
        blocks.append(result(block["id"], text, error))
    if blocks:
        out.append(ev.Appended(agent, (index or 0) + 1, [{"role": "user", "content": blocks}], time=clock(), **kw))


def sub_agent(clock):
    """The sub-agent "reviewer", started by the call "t1" of the run "r1"."""
    out = [ev.RunStart("reviewer", "review the fix", "You review.", [], "scripted-1", [], run_id="r1.1",
                       parent_run_id="r1", parent_call_id="t1", time=clock(0.01))]
    out.append(ev.Appended("reviewer", 0, [{"role": "user", "content": "review the fix"}], run_id="r1.1",
                           time=clock()))
    turn(out, "r1.1", clock, [use("sr", "Read", file_path="calc.py")], [("1\tdef add(a, b):\n2\t    return a + b", False)],
         agent="reviewer", tokens=(300, 20, 0), index=1)
    turn(out, "r1.1", clock, [{"type": "text", "text": "Looks right."}], [], agent="reviewer", tokens=(350, 10, 0),
         index=3)
    out.append(ev.RunEnd("reviewer", "end_turn", "Looks right.", Usage(650, 30), 2, run_id="r1.1", time=clock(),
                         seconds=1.2))
    return out


def trajectory(hostile=False, answer="Fixed: add() adds.", error=None, more=0):
    """A run of six turns: Bash, Edit, Write, a Read that fails, a sub-agent, an answer; `more`
    Bash turns before the answer make it longer."""
    clock = Clock()
    bad = " " + HOSTILE if hostile else ""
    task = "Fix the add function in calc.py" + bad
    out = [ev.RunStart("", task, "You are a careful agent." + bad, [{"name": "Bash"}, {"name": "Edit"}],
                       "scripted-1", [], run_id="r1", time=clock())]
    out.append(ev.Appended("", 0, [{"role": "user", "content": task}], run_id="r1", time=clock()))
    n = 1
    script = [
        ([{"type": "text", "text": "Let me look." + bad}, use("b1", "Bash", command="cat calc.py; python -m pytest -q")],
         [("def add(a, b):\n    return a - b\nF\n1 failed in 0.01s" + bad, False)]),
        ([use("e1", "Edit", file_path="calc.py", old_string="def add(a, b):\n    return a - b",
              new_string="def add(a, b):\n    return a + b" + bad)],
         [("The file calc.py has been updated.", False)]),
        ([use("w1", "Write", file_path="test_calc.py",
              content="from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n")],
         [("File created successfully at: test_calc.py", False)]),
        ([use("r1x", "Read", file_path="missing.py")], [("Error: File does not exist." + bad, True)]),
        ([use("t1", "Task", description="review the fix", prompt="review it", subagent_type="reviewer")],
         [("Looks right.", False)]),
    ]
    script += [([use(f"m{k}", "Bash", command=f"python -m pytest -q -k case{k}")],
                [(f"collected 40 items\n\n{'.' * 40}\n40 passed in 0.{k}1s", False)]) for k in range(more)]
    for k, (content, results) in enumerate(script):
        turn(out, "r1", clock, content, results, tokens=(1200 + 400 * k, 60 + 15 * k, 900 * k), index=n,
             model_secs=0.5 + 0.2 * k, tool_secs=0.1 + 0.15 * k, subrun=sub_agent if results[0][0] == "Looks right." else None)
        n += 2
    if error is None:
        turn(out, "r1", clock, [{"type": "text", "text": answer + bad}], [], tokens=(3400, 40, 2000), index=n)
        out.append(ev.RunEnd("", "end_turn", answer + bad, Usage(11000, 420, 9000), 6, run_id="r1",
                             time=clock(), seconds=clock.now - out[0].time))
    else:
        out.append(ev.RunEnd("", None, None, Usage(9000, 380), 5, error, run_id="r1", time=clock(),
                             seconds=clock.now - out[0].time))
    return out


def write_trajectory(path, events):
    with open(path, "w", encoding="utf-8") as f:
        for event in events:
            f.write(ev.dumps(event) + "\n")
    return path


def write_batch(out, n, hostile_id=None, more=0):
    """A batch directory of `n` tasks with every status, as `quorvel batch` leaves it."""
    os.makedirs(os.path.join(out, "trajectories"), exist_ok=True)
    statuses = ["done", "done", "failed", "done", "timeout", "error"]
    ids = [f"task-{i:04d}" for i in range(n)]
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump({"format": "quorvel-batch/1", "concurrency": 8, **({"note": HOSTILE} if hostile_id else {}),
                   "tasks": ids + ["task-pending"]}, f)
    with open(os.path.join(out, "results.jsonl"), "w") as f:
        for i, task_id in enumerate(ids):
            status = statuses[i % len(statuses)]
            hostile = task_id == hostile_id
            events = trajectory(hostile=hostile, error="RuntimeError: model down" if status == "error" else None,
                                more=more)
            write_trajectory(os.path.join(out, "trajectories", f"{task_id}.jsonl"), events)
            end = events[-1]
            f.write(json.dumps({
                "id": task_id, "status": status, "stop_reason": end.stop_reason, "answer": end.answer,
                "turns": 6 + i % 7, "usage": {"input_tokens": 1000 * (i % 13 + 1), "output_tokens": 50 * (i % 5 + 1),
                                              "cost": round(0.01 * (i % 13 + 1), 4)},
                "seconds": round(3.0 + (i * 7) % 40 / 3, 3), "score": None if status == "error" else float(i % 3 == 0),
                "error": (HOSTILE if hostile else end.error)}) + "\n")
    return ids
