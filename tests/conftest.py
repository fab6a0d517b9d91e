import gc
import os

import pytest

import _quorvel


@pytest.fixture(autouse=True, scope="session")
def _module_under_test():
    # make test-asan puts the sanitizer build first on the path; make sure it is the one loaded.
    expected = os.environ.get("QUORVEL_EXPECT_MODULE")
    if expected:
        assert os.path.dirname(_quorvel.__file__) == expected


@pytest.fixture
def engine():
    return _quorvel.Engine()


@pytest.fixture
def bare_engine():
    """An engine without built-in tools."""
    return _quorvel.Engine(tools=False)


def tool_use(name, input=None, id="t1"):
    block = {"type": "tool_use", "id": id, "name": name}
    if input is not None:
        block["input"] = input
    return block


def run_tool(engine, name, input=None):
    """One step carrying one tool_use; returns the tool_result block."""
    assert engine.step([tool_use(name, input)]) is False
    return engine.messages[-1]["content"][0]


def collect():
    gc.collect()
    gc.collect()
