"""Python values -> JSON -> Python, through Engine.add, the messages setter and getter.

Every value either converts and comes back exactly as the model of the round trip
says (tuples as lists, bytes as replaced text, keys sorted, other objects as
str()), or is refused with the documented error and changes nothing."""

import sys

import atheris

with atheris.instrument_imports():
    import common
    from common import check, same

import _quorvel

EXPECTED = (RuntimeError, RecursionError, common.StrFails)
engine = _quorvel.Engine(tools=False)


def read_back(what):
    try:
        return engine.messages
    except UnicodeDecodeError:
        return UnicodeDecodeError
    except RecursionError as e:
        raise common.FuzzFault(f"{what}: a value that was accepted cannot be read back: {e}")


def one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    v = common.value(fdp)
    try:
        model = common.to_model(v)
    except common.Refused:
        model = common.Refused
    if fdp.ConsumeBool():
        before = len(engine.messages) if engine.messages is not UnicodeDecodeError else None
        try:
            engine.add("user", v)
        except EXPECTED as e:
            common.feature("add", type(e).__name__, e)
            check(model is common.Refused, "a convertible value was refused", v, e)
            check(before is None or len(engine.messages) == before, "a refused add changed the conversation")
            return
        check(model is not common.Refused, "a value the engine must refuse was accepted", v)
        expect_msg = {b"content": model, b"role": b"user"}
    else:
        items = [v] if fdp.ConsumeBool() else [fdp.ConsumeInt(1), v]
        try:
            engine.messages = items
        except EXPECTED as e:
            common.feature("set", type(e).__name__, e)
            check(model is common.Refused, "a convertible value was refused", v, e)
            return
        check(model is not common.Refused, "a value the engine must refuse was accepted", v)
        expect_msg = model
    try:
        expect = common.to_python(expect_msg)
    except common.BadKey:
        expect = UnicodeDecodeError
    got = read_back("messages")
    if got is UnicodeDecodeError or expect is UnicodeDecodeError:
        check(got is expect, "invalid UTF-8 keys: reading back should fail exactly when a key is not UTF-8", v)
        engine.reset()
        return
    check(same(got[-1], expect), "round trip differs", v, got[-1], expect)
    if len(engine.messages) > 64:
        engine.reset()


if __name__ == "__main__":
    common.main(one_input)
