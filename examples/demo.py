"""An agent session end to end, driven by a scripted model (no network, deterministic).

Run it with `make demo`. The scripted model stands where your real model call goes:
it receives the system prompt, the messages and the tool schemas, and returns the
content of its reply.
"""

import _quorvel as quorvel


class WordCount(quorvel.ToolBase):
    """A contrib tool: counts the words of a text."""

    def name(self):
        return "WordCount"

    def description(self):
        return "Count the words in a text."

    def input_schema(self):
        return {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}

    def call(self, input):
        return str(len(input["text"].split()))


def scripted_model(replies):
    """A stand-in for a model: returns the next scripted reply on each call."""
    it = iter(replies)

    def model(system_prompt, messages, tools):
        return next(it)

    return model


def show(messages, width=100):
    for m in messages:
        content = m["content"]
        if isinstance(content, str):
            content = [{"type": "text", "text": content}]
        for block in content:
            kind = block.get("type")
            if kind == "text":
                line = block["text"]
            elif kind == "tool_use":
                line = f"-> {block['name']}({block.get('input', {})})"
            elif kind == "tool_result":
                flag = " [error]" if block.get("is_error") else ""
                line = f"<- {block['content']!r}{flag}"
            else:
                line = repr(block)
            line = line.replace("\n", "\\n")
            print(f"{m['role']:>9}: {line[:width]}{'...' if len(line) > width else ''}")


def main():
    engine = quorvel.Engine("You are a helpful assistant.", max_turns=10)
    engine.register_tool(WordCount())
    engine.add("user", "How many words are in 'the quick brown fox'?")

    model = scripted_model([
        [{"type": "text", "text": "Let me count."},
         {"type": "tool_use", "id": "call_1", "name": "WordCount", "input": {"text": "the quick brown fox"}}],
        "There are 4 words.",
    ])

    while not engine.step(model(engine.system_prompt, engine.messages, engine.tool_schemas())):
        pass

    show(engine.messages)
    print(f"\nanswer: {engine.last_answer}  (turns: {engine.turn_count})")
    assert engine.last_answer == "There are 4 words."


if __name__ == "__main__":
    main()
