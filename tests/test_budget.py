"""Usage, cost and the budgets of a run: a run stopped at its budget leaves a conversation the
API takes, and the next run goes on from it."""

import pytest

import quorvel
from fake_api import Turn, make_model

PRICES = quorvel.Prices({"m": {"input": 1.0, "output": 2.0, "cache_read": 0.5}})


def use(id, name, input):
    return {"type": "tool_use", "id": id, "name": name, "input": input}


class Scripted:
    """A model named "m" that answers from a script; each reply costs `usage`."""

    def __init__(self, *replies, usage=quorvel.Usage(10, 5)):
        self.model = "m"
        self.replies = list(replies)
        self.usage = usage
        self.calls = 0

    def __call__(self, system_prompt, messages, tools):
        self.calls += 1
        return quorvel.Reply(self.replies.pop(0), None, self.usage)


def make_engine():
    engine = quorvel.Engine(tools=False)

    @engine.tool("echo", "Echo the text")
    def echo(text: str) -> str:
        return text

    return engine


def valid(messages):
    """The APIs' rules: roles alternate from a user turn, and every tool_use is answered in the
    next message."""
    assert [m["role"] for m in messages] == ["user", "assistant"] * (len(messages) // 2) + ["user"] * (len(messages) % 2)
    for n, message in enumerate(messages):
        content = message["content"] if isinstance(message["content"], list) else []
        calls = {b["id"] for b in content if b.get("type") == "tool_use"}
        if calls:
            answered = {b["tool_use_id"] for b in messages[n + 1]["content"] if b.get("type") == "tool_result"}
            assert calls <= answered, (calls, answered)


LOOP = [[use(f"c{n}", "echo", {"text": str(n)}), use(f"d{n}", "echo", {"text": "x"})] for n in range(5)]

CASES = {  # the agent's bounds; how many calls are made; the stop text of the calls left unrun
    # 15 tokens a call, and the next takes at least the 10 + 5 of the last one
    "tokens": (dict(max_tokens_total=40), quorvel.Usage(10, 5), 2, "max_tokens_total=40"),
    # 0.12 a call; the next is at least 110,000 tokens at the cheaper 0.5 per million: 0.055
    "cost": (dict(prices=PRICES, max_cost=0.25), quorvel.Usage(100_000, 10_000), 2, "max_cost=0.25"),
}


@pytest.mark.parametrize("bounds, usage, calls, bound", CASES.values(), ids=CASES)
def test_a_run_stops_at_its_budget_with_a_conversation_the_api_takes(bounds, usage, calls, bound):
    model = Scripted(*LOOP, usage=usage)
    seen = []
    agent = quorvel.Agent(model, engine=make_engine(), on_event=seen.append, **bounds)
    result = agent.run("go")
    assert (result.stop_reason, result.answer, model.calls, result.turns) == ("budget", None, calls, calls - 1)
    valid(result.messages)
    last = result.messages[-1]["content"]
    assert [b["content"] for b in last] == [f"Error: the run's budget ({bound}) was reached; this call was not run."] * 2
    assert seen[-1].stop_reason == "budget" and quorvel.events.replay(seen) == agent.engine.messages
    # the next run has a budget of its own, and goes on from there
    model.replies = [[{"type": "text", "text": "Done."}]]
    again = agent.run("go on")
    assert (again.answer, again.stop_reason) == ("Done.", "end")
    valid(again.messages)


def test_an_answer_is_taken_whatever_it_cost():
    model = Scripted([{"type": "text", "text": "Done."}], usage=quorvel.Usage(1000, 500))
    result = quorvel.Agent(model, max_tokens_total=10, engine=make_engine()).run("go")
    assert (result.answer, result.stop_reason, result.usage.total_tokens) == ("Done.", "end", 1500)


def test_a_sub_agent_stops_at_the_budget_and_its_parent_after_it():
    sub_model = Scripted(*LOOP, usage=quorvel.Usage(20, 10))
    engine = make_engine()
    engine.add_subagent("helper", quorvel.SubAgent("Helps.", sub_model))
    parent = Scripted([use("h1", "helper", {"task": "loop"})], [{"type": "text", "text": "never"}],
                      usage=quorvel.Usage(1, 1))
    result = quorvel.Agent(parent, engine=engine, max_tokens_total=31).run("go")
    assert (result.stop_reason, parent.calls, sub_model.calls) == ("budget", 1, 1)
    assert result.messages[-1]["content"][0]["content"] == (
        "Error: the sub-agent stopped at the run's budget (max_tokens_total=31) without an answer.")
    valid(result.messages)


def test_cost_comes_from_the_prices_and_counts_the_cache_once(api):
    api.script(Turn("Hi.", usage=(1000, 100), cache=(400, 0)))
    prices = quorvel.Prices({"fake-model": {"input": 2.0, "output": 10.0, "cache_read": 0.5}})
    result = quorvel.Agent(make_model("chat", api), prices=prices).run("hi")
    # the chat API counts the cached tokens in its input: 600 fresh, 400 read from the cache
    assert result.usage.cost == pytest.approx((600 * 2.0 + 400 * 0.5 + 100 * 10.0) / 1e6)
    assert quorvel.Agent(lambda *a: "Hi.", prices=prices).run("x").usage.cost is None  # a model without a price


@pytest.mark.parametrize("kwargs, error", [
    (dict(max_cost=1.0), "max_cost needs prices"),
    (dict(max_cost=0, prices=PRICES), "max_cost must be a number above 0"),
    (dict(max_tokens_total=0), "max_tokens_total must be an integer above 0"),
    (dict(max_tokens_total=1.5), "max_tokens_total must be an integer above 0"),
])
def test_bounds_are_checked(kwargs, error):
    with pytest.raises(ValueError, match=error):
        quorvel.Agent(lambda *a: "x", **kwargs)
