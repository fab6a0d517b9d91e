"""Typed output, `Agent(output_type=...)`, through each adapter against the fake APIs."""

import dataclasses
import json
import os
import pathlib
import subprocess
import sys
from typing import TypedDict

import pydantic
import pytest

import quorvel
from fake_api import KEY, KINDS, LITELLM_KINDS, Turn, make_model
from test_pkg_litellm import LITELLM_WARNINGS

pytestmark = pytest.mark.usefixtures("direct_connections")


class CityModel(pydantic.BaseModel):
    city: str
    people: int


@dataclasses.dataclass
class CityData:
    city: str
    people: int


class CityDict(TypedDict):
    city: str
    people: int


CITY_SCHEMA = {"type": "object", "properties": {"city": {"type": "string"}, "people": {"type": "integer"}},
               "required": ["city", "people"], "additionalProperties": False}
GOOD = {"city": "Paris", "people": 2}
BAD = {"city": "Paris", "people": "many"}
TYPES = [(CityModel, CityModel(city="Paris", people=2)), (CityData, CityData("Paris", 2)), (CityDict, GOOD),
         (CITY_SCHEMA, GOOD)]
SCENARIOS = [  # (what the model answers in turn, how the run ends)
    ([GOOD], "end"),
    ([BAD, GOOD], "end"),
    ([BAD, BAD, BAD], "invalid_output"),  # output_retries=2: the first answer and two retries
]
NATIVE = {"chat", "responses"}  # the others answer through the final-answer tool


def answer(kind, value, n=0):
    if kind in NATIVE:
        return Turn(json.dumps(value))
    return Turn(None, [(f"f{n}", "final_result", value)])


def asked_schema(kind, request):
    if kind == "chat":
        return request["response_format"]["json_schema"]["schema"]
    if kind == "responses":
        return request["text"]["format"]["schema"]
    if kind == "litellm-chat":
        assert [t["function"]["name"] for t in request["tools"]] == ["final_result"]
        return request["tools"][0]["function"]["parameters"]
    assert [t["name"] for t in request["tools"]] == ["final_result"]
    return request["tools"][0]["input_schema"]


@pytest.mark.parametrize("script, stop", SCENARIOS, ids=["valid", "invalid-then-valid", "invalid-to-the-end"])
@pytest.mark.parametrize("output_type, expected", TYPES, ids=["pydantic", "dataclass", "typeddict", "schema"])
@pytest.mark.parametrize("kind", [*KINDS, *[pytest.param(k, marks=LITELLM_WARNINGS) for k in LITELLM_KINDS]])
def test_typed_output(api, kind, output_type, expected, script, stop):
    agent = quorvel.Agent(make_model(kind, api), engine=quorvel.Engine(tools=False), output_type=output_type)
    api.script(*[answer(kind, value, n) for n, value in enumerate(script)])
    result = agent.run("Where, and how many?")
    assert (result.stop_reason, len(api.requests)) == (stop, len(script))
    if stop == "end":
        assert result.output == expected and json.loads(result.answer) == GOOD and result.output_errors is None
    else:
        assert (result.answer, result.output) == (None, None)
        assert result.output_errors.startswith("people: ")
    for request in api.requests[1:]:  # each retry carries the errors
        assert "Your final answer is not valid:\\npeople: " in json.dumps(request)
    schema = asked_schema(kind, api.requests[0])
    assert schema["properties"]["people"]["type"] == "integer" and set(schema["required"]) == {"city", "people"}
    api.script(answer(kind, GOOD, 9))  # the conversation kept is one the API takes
    assert agent.run("And again?").output == expected


@pytest.mark.parametrize("kind", KINDS)
def test_typed_output_streamed(api, kind):
    texts = []
    agent = quorvel.Agent(make_model(kind, api, stream=True, on_text=texts.append), output_type=CityModel)
    api.script(answer(kind, GOOD))
    assert agent.run("Where?").output == CityModel(city="Paris", people=2)
    assert "".join(texts) == (json.dumps(GOOD) if kind in NATIVE else "")


def test_anthropic_structured_output_when_the_model_offers_it(api):
    model = make_model("messages", api, structured_output=True)
    agent = quorvel.Agent(model, engine=quorvel.Engine(tools=False), output_type=CityDict)
    api.script(Turn(json.dumps(GOOD)))
    assert agent.run("Where?").output == GOOD
    assert api.requests[0]["output_config"]["format"]["schema"]["properties"]["city"] == {
        "title": "City", "type": "string"}
    assert "tools" not in api.requests[0]


def test_final_answer_tool_beside_other_calls_and_an_answer_in_text(api):
    engine = quorvel.Engine(tools=False)

    @engine.tool("count", "Count people")
    def count() -> int:
        return 2

    api.script(Turn("Paris, 2 people."),  # text where the tool was wanted
               Turn(None, [("c1", "count", {}), ("f1", "final_result", GOOD)]))
    result = quorvel.Agent(make_model("messages", api), engine=engine, output_type=CITY_SCHEMA).run("Where?")
    assert result.output == GOOD
    assert result.messages[2]["content"][0]["text"] == (
        "Your final answer is not valid:\nthe final answer must be given by calling the final_result tool\n"
        "Give it again, corrected.")
    assert result.messages[-1]["content"] == [
        {"type": "tool_result", "tool_use_id": "c1", "content": "Error: not run; the final result was given in "
         "the same reply.", "is_error": True},
        {"type": "tool_result", "tool_use_id": "f1", "content": "Final result processed."}]


@pytest.mark.parametrize("kind", KINDS)
def test_a_type_that_is_not_an_object_is_carried_in_result(api, kind):
    agent = quorvel.Agent(make_model(kind, api), output_type={"type": "array", "items": {"type": "integer"}})
    api.script(answer(kind, {"result": [1, "x"]}), answer(kind, {"result": [1, 2]}, 1))
    result = agent.run("Numbers?")
    assert result.output == [1, 2]
    assert "result.1: expected integer, got string" in json.dumps(api.requests[1])


@pytest.mark.parametrize("output_type, error", [
    ("str", TypeError), (3, TypeError),
])
def test_output_type_must_be_a_type_or_a_schema(output_type, error):
    with pytest.raises(error, match="output_type must be"):
        quorvel.Agent(lambda *a: "x", output_type=output_type)


def test_pydantic_is_imported_only_when_the_output_type_needs_it():
    code = ("import sys, quorvel\n"
            "def model(system, messages, tools):\n"
            "    return [{'type': 'tool_use', 'id': 'f', 'name': 'final_result',\n"
            "             'input': {'city': 'Paris', 'people': 2}}]\n"
            f"result = quorvel.Agent(model, engine=quorvel.Engine(tools=False), output_type={CITY_SCHEMA!r}).run('x')\n"
            "assert result.output == {'city': 'Paris', 'people': 2}, result\n"
            "assert 'pydantic' not in sys.modules\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr


@pytest.mark.parametrize("value, errors", [
    ({"city": "Paris", "people": 2}, []),
    ({"city": "Paris"}, ["people: Field required"]),
    ({"city": "Paris", "people": 2, "x": 1}, ["x: not allowed"]),
    ({"city": None, "people": True}, ["city: expected string, got null", "people: expected integer, got boolean"]),
    ([], ["(root): expected object, got array"]),
])
def test_the_schema_check(value, errors):
    from quorvel.output import check

    assert check(CITY_SCHEMA, value) == errors


def test_readme_typed_example_runs(api, tmp_path):
    readme = (pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text()
    quick_start = readme.split("## Quick start", 1)[1].split("\n## ", 1)[0]
    first, second = [block.split("```", 1)[0] for block in quick_start.split("```python\n")[1:3]]
    assert "output_type" in second
    api.script(Turn(None, [("c1", "Grep", {"pattern": "TODO", "output_mode": "files_with_matches"})]),
               Turn(json.dumps({"files": ["notes.txt"]})))
    (tmp_path / "notes.txt").write_text("TODO: water the plants\n")
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(OPENAI_BASE_URL=api.base_url, OPENAI_API_KEY=KEY)
    code = first.split("agent =")[0] + second
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "['notes.txt']\n"
    assert api.requests[0]["response_format"]["json_schema"]["name"] == "Todos"
