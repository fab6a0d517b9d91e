"""The agent loop's own cost per turn, against openai-agents' Runner, with the same fake model.

The model call is excluded: one scripted in-process model answers both loops, N turns
that each call one function tool, then a final answer. What is timed is everything else
a turn costs: turning the reply into a step, running the tool, building the next request.
Needs openai-agents (`pip install openai-agents`, done by `make bench`); skipped without it.
"""

from __future__ import annotations

import asyncio
import json
import statistics
import sys
import time

import quorvel

TURNS = 20
RUNS = 15


class Script:
    """The fake model both loops talk to: TURNS tool calls, then an answer."""

    def __init__(self) -> None:
        self.n = 0

    def next(self) -> tuple[str, dict[str, str]] | str:
        self.n += 1
        if self.n <= TURNS:
            return f"call_{self.n}", {"text": f"turn {self.n}"}
        return "Done after %d turns." % TURNS


# -- quorvel --------------------------------------------------------------------------------


def run_quorvel() -> tuple[float, list[str], str | None]:
    seen: list[str] = []
    engine = quorvel.Engine("Be brief.", tools=False)

    @engine.tool("echo", "Echo the text back.")
    def echo(text: str) -> str:
        seen.append(text)
        return text

    script = Script()

    def model(system_prompt, messages, tools):
        step = script.next()
        if isinstance(step, str):
            return quorvel.Reply([{"type": "text", "text": step}], "end")
        call_id, args = step
        return quorvel.Reply([{"type": "tool_use", "id": call_id, "name": "echo", "input": args}], "tool_use")

    agent = quorvel.Agent(model, engine=engine, max_turns=TURNS + 1)
    start = time.perf_counter()
    result = agent.run("Echo twenty times.")
    return time.perf_counter() - start, seen, result.answer


# -- openai-agents --------------------------------------------------------------------------


def run_reference() -> tuple[float, list[str], str | None]:
    from agents import Agent, ModelSettings, Runner, function_tool
    from agents.items import ModelResponse
    from agents.models.interface import Model
    from agents.usage import Usage
    from openai.types.responses import ResponseFunctionToolCall, ResponseOutputMessage, ResponseOutputText

    seen: list[str] = []

    @function_tool
    def echo(text: str) -> str:
        """Echo the text back."""
        seen.append(text)
        return text

    script = Script()

    class FakeModel(Model):
        async def get_response(self, *args, **kwargs):
            step = script.next()
            if isinstance(step, str):
                output = [ResponseOutputMessage(id="m", type="message", role="assistant", status="completed",
                                                content=[ResponseOutputText(type="output_text", text=step,
                                                                            annotations=[])])]
            else:
                call_id, args = step
                output = [ResponseFunctionToolCall(type="function_call", call_id=call_id, name="echo",
                                                   arguments=json.dumps(args), id=call_id)]
            return ModelResponse(output=output, usage=Usage(), response_id=None)

        def stream_response(self, *args, **kwargs):
            raise NotImplementedError

    agent = Agent(name="bench", instructions="Be brief.", tools=[echo], model=FakeModel(),
                  model_settings=ModelSettings())

    async def timed() -> tuple[float, str | None]:
        # timed inside the event loop, so that starting one is not counted against the Runner
        start = time.perf_counter()
        result = await Runner.run(agent, "Echo twenty times.", max_turns=TURNS + 1)
        return time.perf_counter() - start, result.final_output

    elapsed, answer = asyncio.run(timed())
    return elapsed, seen, answer


def main() -> int:
    try:
        import agents
    except ImportError:
        print("bench_agent_loop: skipped: openai-agents is not installed (pip install openai-agents)")
        return 0
    agents.set_tracing_disabled(True)

    ours, theirs = [], []
    for _ in range(RUNS):
        t, seen_q, answer_q = run_quorvel()
        ours.append(t)
        t, seen_r, answer_r = run_reference()
        theirs.append(t)
        assert seen_q == seen_r == [f"turn {n}" for n in range(1, TURNS + 1)], (seen_q, seen_r)
        assert answer_q == answer_r == "Done after %d turns." % TURNS, (answer_q, answer_r)

    per_turn_q = statistics.median(ours) / (TURNS + 1) * 1e6
    per_turn_r = statistics.median(theirs) / (TURNS + 1) * 1e6
    print(f"agent loop, {TURNS} tool turns + answer, median of {RUNS} runs, per model call:")
    print(f"  quorvel.Agent.run     {per_turn_q:9.1f} us")
    print(f"  openai-agents Runner.run {per_turn_r:6.1f} us")
    print(f"  ratio                 {per_turn_q / per_turn_r:9.3f}x (target <= 0.5x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
