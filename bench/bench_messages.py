"""The conversation getter and setter against the json module and copy.deepcopy.

A 1,000-message conversation of realistic blocks: text, tool_use with nested input,
tool_result with 2 KB strings. Prints each cost and its ratio to json.loads(json.dumps(x)).
"""

import copy
import json
import random
import sys
import time

import _quorvel


def conversation(n=1000):
    rnd = random.Random(7)
    msgs = []
    for i in range(n):
        kind = i % 3
        if kind == 0:
            msgs.append({"role": "user", "content": [{"type": "text", "text": "please look at file %d " % i * 8}]})
        elif kind == 1:
            msgs.append({"role": "assistant", "content": [
                {"type": "text", "text": "Reading it now."},
                {"type": "tool_use", "id": "toolu_%06d" % i, "name": "Grep",
                 "input": {"pattern": r"\w+_lock", "path": "src", "glob": "*.c", "-n": True, "head_limit": 20,
                           "context": {"before": [1, 2, 3], "after": {"lines": rnd.randint(0, 9)}}}},
            ]})
        else:
            msgs.append({"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": "toolu_%06d" % (i - 1),
                 "content": "".join(rnd.choice("abcdefghij \n") for _ in range(2048))},
            ]})
    return msgs


def best(fn, repeat=15):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    msgs = conversation()
    engine = _quorvel.Engine(tools=False)
    engine.messages = msgs
    # Both sides must hold the same conversation (keys sorted on the engine side).
    assert engine.messages == json.loads(json.dumps(msgs)), "engine and json disagree"

    ref = best(lambda: json.loads(json.dumps(msgs)))
    deep = best(lambda: copy.deepcopy(msgs))
    get = best(lambda: engine.messages)

    def set_():
        engine.messages = msgs

    put = best(set_)

    class Trivial(_quorvel.ToolBase):
        def name(self):
            return "T"

        def description(self):
            return "trivial"

        def call(self, input):
            return "ok"

    stepper = _quorvel.Engine(tools=False)
    stepper.register_tool(Trivial())
    reply = [{"type": "tool_use", "id": "a", "name": "T", "input": {"x": [1, 2, {"y": "z"}]}}]
    n = 20000

    def steps():
        for _ in range(n):
            stepper.step(reply)
        stepper.messages = []

    step_cost = best(steps, 3) / n

    print(f"{'case':44} {'time':>10} {'vs json round trip':>20}")
    print(f"{'json.loads(json.dumps(x)) (reference)':44} {ref * 1e3:8.2f}ms {1.0:19.2f}x")
    print(f"{'copy.deepcopy(x)':44} {deep * 1e3:8.2f}ms {deep / ref:19.2f}x")
    print(f"{'Engine.messages getter':44} {get * 1e3:8.2f}ms {get / ref:19.2f}x")
    print(f"{'Engine.messages setter':44} {put * 1e3:8.2f}ms {put / ref:19.2f}x")
    print(f"{'one step with a tool_use to a contrib tool':44} {step_cost * 1e6:8.2f}us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
