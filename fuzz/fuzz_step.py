"""Engine.step with arbitrary replies: any JSON shape, any mix of blocks, duplicate,
missing and mistyped ids and names, contrib tools that answer, raise or return bytes.

A model of the step loop written in Python predicts, for each reply, the exception
(kind and text), the messages, done, last_answer and turn_count; the engine must
agree after every step."""

import atheris

with atheris.instrument_imports():
    import common
    from common import check

import _quorvel

IDS = ["a", "b", "c", b"a", 1, None, "", "\u00e9"]
NAMES = ["Echo", "Boom", "Raw", "Fn", "Sub", "Nope", b"Echo", 5, None, ""]
MISSING = object()


class Echo(_quorvel.ToolBase):
    def name(self):
        return "Echo"

    def description(self):
        return "echo"

    def call(self, input):
        return repr(input)


class Boom(Echo):
    def name(self):
        return "Boom"

    def call(self, input):
        raise ValueError("boom")


class Raw(Echo):
    def name(self):
        return "Raw"

    def call(self, input):
        return b"\xff\x00raw"


TOOLS = [Echo(), Boom(), Raw()]  # kept alive: the engine does not hold the Python objects


def fn(**kw):
    return repr(sorted(kw.items()))


class Anything:
    """The model does not predict this text."""


class Prefix:
    def __init__(self, text):
        self.text = text


def sub_input(fdp):
    k = fdp.ConsumeIntInRange(0, 4)
    if k <= 2:
        return {"task": common.text(fdp, 12) if k else common.value(fdp)}
    return common.value(fdp)


def valid_utf8(m):
    if isinstance(m, bytes):
        try:
            m.decode("utf-8")
            return True
        except UnicodeDecodeError:
            return False
    if isinstance(m, list):
        return all(valid_utf8(x) for x in m)
    if isinstance(m, dict):
        return all(valid_utf8(k) and valid_utf8(v) for k, v in m.items())
    return True


class Expect(Exception):
    def __init__(self, kind, text):
        self.kind, self.text = kind, text


def block(fdp):
    k = fdp.ConsumeIntInRange(0, 9)
    if k <= 4:
        b = {"type": "tool_use"}
        for field, pool in (("id", IDS), ("name", NAMES)):
            v = fdp.PickValueInList(pool + [MISSING])
            if v is not MISSING:
                b[field] = v
        if fdp.ConsumeIntInRange(0, 4):
            if b.get("name") == "Sub":
                b["input"] = sub_input(fdp)
            else:
                b["input"] = common.value(fdp) if fdp.ConsumeBool() else {"x": common.value(fdp)}
        if fdp.ConsumeIntInRange(0, 6) == 0:
            b["extra"] = common.value(fdp)
        return b
    if k <= 6:
        b = {"type": fdp.PickValueInList(["text", b"text", "TEXT", 3, None])}
        if fdp.ConsumeIntInRange(0, 5):
            b["text"] = common.text(fdp) if fdp.ConsumeIntInRange(0, 4) else common.value(fdp)
        return b
    if k == 7:
        return {"type": "tool_result", "tool_use_id": "a", "content": common.value(fdp)}
    return common.value(fdp)


def reply(fdp):
    if fdp.ConsumeIntInRange(0, 4) == 0:
        return common.value(fdp)
    blocks = [block(fdp) for _ in range(fdp.ConsumeIntInRange(0, 5))]
    if fdp.ConsumeIntInRange(0, 8) == 0:
        return tuple(blocks)
    if len(blocks) == 1 and fdp.ConsumeBool():
        return blocks[0]
    return blocks


class Model:
    def __init__(self, max_turns):
        self.max_turns = max_turns
        self.messages, self.done, self.last_answer, self.turn_count, self.pending = [], False, None, 0, []
        self.sub_running, self.sub_id, self.sub_task = False, None, None

    def reset(self):
        self.__init__(self.max_turns)

    def step(self, content):
        if self.done:
            raise Expect(ValueError, "Cannot call step() after engine is done. Call reset() to start a new conversation.")
        try:
            raw = common.to_model(content)
        except common.Refused:
            raise Expect((RuntimeError, RecursionError, common.StrFails), None) from None
        if isinstance(raw, list):
            norm = raw
        elif isinstance(raw, dict):
            norm = [raw]
        else:
            norm = [{b"text": raw if isinstance(raw, bytes) else b"", b"type": b"text"}]
        self.messages.append({b"content": norm, b"role": b"assistant"})
        uses, seen = [], set()
        for b in norm:
            if not isinstance(b, dict):
                continue
            t = b.get(b"type", b"")
            if not isinstance(t, bytes):
                raise Expect(RuntimeError, "[json.exception.type_error.302] type must be string")
            if t != b"tool_use":
                continue
            i = b.get(b"id")
            if not isinstance(i, bytes):
                raise Expect(RuntimeError, "[json.exception.type_error.302] type must be string")
            if i in seen:
                raise Expect(ValueError, "Duplicate tool_use id in single step: " + i.decode())
            seen.add(i)
            uses.append(b)
        if not uses:
            self.done = True
            for b in reversed(norm):
                if not isinstance(b, dict):
                    raise Expect(RuntimeError, "[json.exception.type_error.306]")
                t = b.get(b"type", b"")
                if not isinstance(t, bytes):
                    raise Expect(RuntimeError, "[json.exception.type_error.302]")
                if t == b"text":
                    txt = b.get(b"text")
                    if not isinstance(txt, bytes):
                        raise Expect(RuntimeError, "[json.exception.type_error.302]")
                    self.last_answer = txt.decode("utf-8", "replace")
                    break
            return True
        self.pending = [[b[b"id"], None, False] for b in uses]
        previous = self.turn_count
        self.turn_count += 1
        if self.max_turns > 0 and previous >= self.max_turns:
            raise Expect(ValueError, f"Max turns ({self.max_turns}) exceeded.")
        for i, b in enumerate(uses):
            name = b.get(b"name")
            if not isinstance(name, bytes):
                raise Expect(RuntimeError, "[json.exception.type_error.302] type must be string")
            arg = b.get(b"input", {})
            if name == b"Sub":
                if not isinstance(arg, dict):
                    raise Expect(RuntimeError, "[json.exception.type_error.306] cannot use value() with")
                task = arg.get(b"task", Anything) if b"task" in arg else Anything
                if task is Anything and not valid_utf8(arg):
                    raise Expect(RuntimeError, "[json.exception.type_error.316]")  # the input cannot be serialised
                if task is not Anything and not isinstance(task, bytes):
                    raise Expect(RuntimeError, "[json.exception.type_error.302] type must be string")
                self.sub_running, self.sub_id = True, b[b"id"]
                self.sub_task = task if task is Anything else task.decode("utf-8", "replace")
                continue  # the sub-agent fills this result in when it finishes
            if name == b"Fn":
                out = (self.function_text(arg), False)
            elif name == b"Echo":
                try:
                    out = (repr(common.to_python(arg)).encode("utf-8"), False)
                except common.BadKey:
                    out = (Prefix(b"Error (contrib): UnicodeDecodeError"), True)
            elif name == b"Boom":
                out = (Prefix(b"Error (contrib): ValueError: boom"), True)
            elif name == b"Raw":
                out = (b"\xff\x00raw", False)
            else:
                out = (b"Error: Unknown tool: " + name, True)
            self.pending[i][1:] = out
        self.flush()
        return False

    @staticmethod
    def function_text(arg):
        try:
            if isinstance(arg, dict):
                kw = {k.decode("utf-8"): common.to_python(v) for k, v in arg.items()}
            elif isinstance(arg, list):
                kw = {str(n): common.to_python(v) for n, v in enumerate(arg)}
            elif arg is None:
                kw = {}
            else:
                kw = {"": common.to_python(arg)}
        except (common.BadKey, UnicodeDecodeError):
            return Anything
        return repr(sorted(kw.items())).encode("utf-8")

    def sub_finishes(self, answer):
        for p in self.pending:
            if p[0] == self.sub_id:
                p[1:] = [answer.encode("utf-8"), False]
        self.sub_running, self.sub_id = False, None
        self.flush()

    def flush(self):
        if self.pending and all(p[1] is not None for p in self.pending):
            blocks = []
            for i, content, err in self.pending:
                blk = {b"content": content, b"tool_use_id": i, b"type": b"tool_result"}
                if err:
                    blk[b"is_error"] = True
                blocks.append(blk)
            self.messages.append({b"content": blocks, b"role": b"user"})
            self.pending = []


def to_py(m):
    """The model's raw messages as Python, keeping Prefix markers."""
    if m is Anything:
        return m
    if isinstance(m, Prefix):
        return Prefix(m.text.decode("utf-8", "replace"))
    if isinstance(m, list):
        return [to_py(x) for x in m]
    if isinstance(m, dict):
        return {k.decode("utf-8"): to_py(m[k]) for k in sorted(m)}
    return common.to_python(m)


def agree(got, want):
    if want is Anything:
        return isinstance(got, str)
    if isinstance(want, Prefix):
        return isinstance(got, str) and got.startswith(want.text)
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and all(agree(a, b) for a, b in zip(got, want))
    if isinstance(want, dict):
        return isinstance(got, dict) and list(got) == list(want) and all(agree(got[k], want[k]) for k in want)
    return common.same(got, want)


def compare(engine, model, r):
    check(engine.done == model.done, "done differs", r)
    check(engine.turn_count == model.turn_count, "turn_count differs", r, engine.turn_count, model.turn_count)
    check(engine.last_answer == model.last_answer, "last_answer differs", r, engine.last_answer, model.last_answer)
    try:
        want = to_py(model.messages)
    except UnicodeDecodeError:
        want = UnicodeDecodeError
    try:
        got = engine.messages
    except UnicodeDecodeError:
        got = UnicodeDecodeError
    if want is UnicodeDecodeError or got is UnicodeDecodeError:
        check(got is want, "messages readable differs", r)
    else:
        check(agree(got, want), "messages differ", r, got[-2:], want[-2:])


def one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    max_turns = fdp.PickValueInList([-1, 0, 1, 2])
    engine = _quorvel.Engine(tools=False, max_turns=max_turns)
    for t in TOOLS:
        engine.register_tool(t)
    engine.register_tool(fn, name="Fn", description="keywords")
    sub = _quorvel.SubAgent("helps", lambda messages, tools: "unused")
    engine.add_subagent("Sub", sub)
    model = Model(max_turns)
    for _ in range(fdp.ConsumeIntInRange(1, 4)):
        if fdp.ConsumeIntInRange(0, 6) == 0:
            engine.reset()
            model.reset()
        r = reply(fdp)
        try:
            want = model.step(r)
        except Expect as e:
            want = e
        try:
            got = engine.step(r)
        except (ValueError, RuntimeError, RecursionError, common.StrFails) as e:
            common.feature("raised", type(e).__name__, e)
            check(isinstance(want, Expect), "step raised, the model did not", r, e, want)
            check(isinstance(e, want.kind), "wrong exception kind", r, e, want.kind)
            if want.text is not None:
                check(str(e).startswith(want.text), "wrong exception text", r, str(e), want.text)
        else:
            check(not isinstance(want, Expect), "step did not raise", r, want.kind if isinstance(want, Expect) else None)
            check(got is want, "step result differs", r, got, want)
            common.feature("returned", got, engine.turn_count)
        compare(engine, model, r)
        check(sub.is_running() == model.sub_running, "sub-agent state differs", r)
        if model.sub_running:
            if model.sub_task is not Anything:
                check(sub.messages == [{"content": model.sub_task, "role": "user"}], "task message differs", r,
                      sub.messages, model.sub_task)
            if fdp.ConsumeIntInRange(0, 3) == 0:
                # The sub-agent's own loop gets an arbitrary reply. What it forwards is not
                # modelled, so this ends the input; nothing may break on the way.
                sr = reply(fdp)
                try:
                    got = sub.step(sr)
                    common.feature("sub returned", got, sub.is_running())
                except (ValueError, RuntimeError, RecursionError, common.StrFails) as e:
                    common.feature("sub raised", type(e).__name__, e)
                for who in (engine, sub):
                    try:
                        check(isinstance(who.messages, list), "messages unreadable after a sub-agent step")
                    except UnicodeDecodeError:
                        pass  # an object key that is not UTF-8, as anywhere
                engine.reset()
                check(not sub.is_running() and engine.step("end") is True, "parent unusable after sub step", sr)
                return
            if fdp.ConsumeBool():
                answer = fdp.PickValueInList(["A", "", "\u00e9t\u00e9"])
                check(sub.step(answer) is True, "a plain answer did not finish the sub-agent")
                model.sub_finishes(answer)
                compare(engine, model, "sub-agent finished")


if __name__ == "__main__":
    common.main(one_input)
