"""Usage from the three model adapters, plain and streamed, and its cost."""

import dataclasses

import pytest

import quorvel
from fake_api import KINDS, Turn, make_model

pytestmark = pytest.mark.usefixtures("direct_connections")

# What each API reports of Turn(usage=(100, 40), cache=(60, 30), reasoning=25): the OpenAI APIs
# count the cache reads inside the input and tell no cache writes; the messages API counts
# reads and writes apart from its input, and tells no reasoning tokens.
EXPECTED = {
    "chat": quorvel.Usage(100, 40, cache_read_tokens=60, reasoning_tokens=25, requests=1),
    "responses": quorvel.Usage(100, 40, cache_read_tokens=60, reasoning_tokens=25, requests=1),
    "messages": quorvel.Usage(100, 40, cache_read_tokens=60, cache_write_tokens=30, requests=1),
}
PRICES = quorvel.Prices({"fake-model": {"input": 3.0, "output": 15.0, "cache_read": 0.3, "cache_write": 3.75}})
COST = {  # per million tokens
    "chat": (40 * 3.0 + 40 * 15.0 + 60 * 0.3) / 1e6,
    "responses": (40 * 3.0 + 40 * 15.0 + 60 * 0.3) / 1e6,
    "messages": (100 * 3.0 + 40 * 15.0 + 60 * 0.3 + 30 * 3.75) / 1e6,
}


@pytest.mark.parametrize("stream", [False, True], ids=["plain", "stream"])
@pytest.mark.parametrize("kind", KINDS)
def test_usage_with_cache_and_reasoning_tokens(api, kind, stream):
    api.script(Turn("Hello.", usage=(100, 40), cache=(60, 30), reasoning=25))
    model = make_model(kind, api, stream=stream)
    reply = model("Be brief.", [{"role": "user", "content": "hi"}], [])
    assert reply.usage == EXPECTED[kind]
    assert PRICES.cost("fake-model", reply.usage, input_counts_cache=model.input_counts_cache) == pytest.approx(COST[kind])
    assert PRICES.cost("other-model", reply.usage) is None


@pytest.mark.parametrize("kind", KINDS)
def test_a_runs_usage_adds_up_its_calls(api, kind):
    engine = quorvel.Engine(tools=False)
    engine.tool("nothing", "Does nothing")(lambda: "ok")
    api.script(Turn(None, [("c1", "nothing", {})], usage=(100, 40), cache=(60, 30), reasoning=25),
               Turn("Done.", usage=(100, 40), cache=(60, 30), reasoning=25))
    result = quorvel.Agent(make_model(kind, api), engine=engine, prices=PRICES).run("go")
    assert dataclasses.replace(result.usage, cost=None) == EXPECTED[kind] + EXPECTED[kind]
    assert result.usage.requests == 2 and result.usage.cost == pytest.approx(2 * COST[kind])
