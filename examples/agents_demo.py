"""Delegation to a sub-agent with a function tool, then compaction, driven by scripted models.

No network and deterministic: each scripted model stands where your real model call goes.
The parent model sees the sub-agent as one more tool; the sub-agent runs its own
conversation with its own tools; its final answer becomes the parent's tool result.
"""

import os
import sys

import quorvel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from demo import scripted, show  # noqa: E402


def section(title, messages):
    print(f"--- {title}")
    show(messages)


def main():
    # The sub-agent: its description is both its tool description and its system prompt.
    calculator = quorvel.SubAgent(
        "Does arithmetic. Give it a task in words.",
        scripted([
            [{"type": "text", "text": "Multiplying."},
             {"type": "tool_use", "id": "c1", "name": "multiply", "input": {"a": 6, "b": 7}}],
            "6 times 7 is 42.",
        ]),
    )

    @calculator.tool("multiply", "Multiply two integers")
    def multiply(a: int, b: int) -> int:
        return a * b

    engine = quorvel.Engine("You are a helpful assistant.", tools=False, max_turns=10)
    engine.add_subagent("calculator", calculator)

    parent_model = scripted([
        [{"type": "text", "text": "I will ask the calculator."},
         {"type": "tool_use", "id": "p1", "name": "calculator", "input": {"task": "compute 6*7"}}],
        "6 times 7 is 42.",
    ])

    # The agent calls the parent's model and, when the parent delegates, the sub-agent's
    # own model until the sub-agent answers; that answer becomes the parent's tool result.
    result = quorvel.Agent(parent_model, engine=engine).run("What is 6 times 7? " + "Please be careful. " * 20)
    section(f"sub-agent {calculator!r}", calculator.messages)
    section("parent", engine.messages)
    print(f"\nanswer: {result.answer}  (turns: {result.turns})")
    assert result.answer == "6 times 7 is 42."

    # Compaction: the summariser is asked with a prompt built from the conversation
    # and the conversation is replaced by the text inside its <result> tag.
    compact = quorvel.Compact()
    before = compact.estimate_tokens(engine.messages)
    summariser = scripted([
        "Sure.\n<result>\nThe user asked for 6*7; the calculator sub-agent answered 42.\n</result>"
    ])
    compacted = engine.maybe_compact(summariser, threshold=50)
    after = compact.estimate_tokens(engine.messages)
    print(f"\ncompacted: {compacted}, estimated tokens {before} -> {after}")
    section("after compaction", engine.messages)
    assert compacted and after < before and len(engine.messages) == 1


if __name__ == "__main__":
    main()
