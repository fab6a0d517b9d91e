"""Delegation to a sub-agent with a function tool, then compaction, driven by scripted models.

No network and deterministic: each scripted model stands where your real model call goes.
The parent model sees the sub-agent as one more tool; the sub-agent runs its own
conversation with its own tools; its final answer becomes the parent's tool result.
"""

import os
import sys

import _quorvel as quorvel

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
    engine.add("user", "What is 6 times 7? " + "Please be careful. " * 20)

    parent_model = scripted([
        [{"type": "text", "text": "I will ask the calculator."},
         {"type": "tool_use", "id": "p1", "name": "calculator", "input": {"task": "compute 6*7"}}],
        "6 times 7 is 42.",
    ])

    # The developer's loop: step the parent; while sub-agents run, drive them instead.
    done = engine.step(parent_model(engine.system_prompt, engine.messages, engine.tool_schemas()))
    while not done:
        for agent in engine.active_subagents():
            while not agent.step(agent.model(agent.messages_with_system, agent.tool_schemas())):
                pass
            section(f"sub-agent {agent!r}", agent.messages)
        done = engine.step(parent_model(engine.system_prompt, engine.messages, engine.tool_schemas()))

    section("parent", engine.messages)
    print(f"\nanswer: {engine.last_answer}  (turns: {engine.turn_count})")
    assert engine.last_answer == "6 times 7 is 42."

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
