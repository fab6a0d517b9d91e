"""Typed output: an output type -> the JSON schema the model is asked to answer in, and the
check of what it answers.

A pydantic model, a dataclass or a TypedDict is read and checked by pydantic, imported
here only then; a JSON-schema dict is checked by the small validator below, without it.
"""

from __future__ import annotations

import json
import re
from typing import Any

__all__ = ["FINAL_TOOL", "InvalidOutput", "Output"]

FINAL_TOOL = "final_result"
FINAL_TOOL_DESCRIPTION = "Give your final answer: its input is the result. Call this when you are done."
FINAL_TOOL_DONE = "Final result processed."
NOT_RUN = "Error: not run; the final result was given in the same reply."
RETRY = "Your final answer is not valid:\n{errors}\nGive it again, corrected."
NOT_CALLED = f"the final answer must be given by calling the {FINAL_TOOL} tool"


class InvalidOutput(ValueError):
    """What the model gave fails the output type; `errors` lists why, one line each."""

    def __init__(self, errors: str) -> None:
        super().__init__(errors)
        self.errors = errors


class Output:
    """An output type, ready for the model: `schema` (a JSON object schema), `name`, and
    `validate`. A type whose schema is not an object is carried as {"result": value}."""

    def __init__(self, output_type: Any) -> None:
        self.type = output_type
        if isinstance(output_type, dict):
            schema: dict[str, Any] = output_type
            self._check: Any = None
        elif isinstance(output_type, type) or hasattr(output_type, "__origin__"):
            from pydantic import TypeAdapter

            self._check = TypeAdapter(output_type)
            schema = self._check.json_schema()
        else:
            raise TypeError("output_type must be a pydantic model, a dataclass, a TypedDict or a JSON-schema dict, "
                            f"got {output_type!r}")
        self.wrapped = schema.get("type") != "object"
        if self.wrapped:
            inner = {k: v for k, v in schema.items() if k != "$defs"}
            self.schema: dict[str, Any] = {"type": "object", "properties": {"result": inner}, "required": ["result"]}
            if "$defs" in schema:  # references stay "#/$defs/..." from the top
                self.schema["$defs"] = schema["$defs"]
        else:
            self.schema = schema
        title = schema.get("title") if isinstance(schema.get("title"), str) else getattr(output_type, "__name__", "")
        self.name = re.sub(r"[^A-Za-z0-9_-]", "_", title or "output")[:64]

    def tool(self) -> dict[str, Any]:
        """The final-answer tool whose input is the output."""
        return {"name": FINAL_TOOL, "description": FINAL_TOOL_DESCRIPTION, "input_schema": self.schema}

    def native(self) -> dict[str, Any]:
        """What an adapter that takes a JSON schema is given: {name, schema}."""
        return {"name": self.name, "schema": self.schema}

    def parse(self, text: str) -> Any:
        """The output from an answer's text (JSON), or `InvalidOutput`."""
        try:
            value = json.loads(text)
        except ValueError as e:
            raise InvalidOutput(f"(root): not valid JSON ({e})") from None
        return self.validate(value)

    def validate(self, value: Any) -> Any:
        """The output from a JSON value (a final-answer tool's input), or `InvalidOutput`."""
        root: list[str] = []
        if self.wrapped:
            if not isinstance(value, dict) or "result" not in value:
                raise InvalidOutput("(root): expected an object with the field 'result'")
            value, root = value["result"], ["result"]
        if self._check is None:
            errors = check(self.type, value, ".".join(root))
            if errors:
                raise InvalidOutput("\n".join(errors))
            return value
        from pydantic import ValidationError

        try:
            return self._check.validate_python(value)
        except ValidationError as e:
            raise InvalidOutput("\n".join(f"{'.'.join(root + [str(p) for p in err['loc']]) or '(root)'}: {err['msg']}"
                                          for err in e.errors())) from None


# -- the JSON-schema subset a dict output type is checked against ----------------------------

_TYPES: dict[str, Any] = {
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool)
    or isinstance(v, float) and v.is_integer(),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "boolean": lambda v: isinstance(v, bool),
    "null": lambda v: v is None,
}


def _kind(value: Any) -> str:
    for name in ("null", "boolean", "integer", "number", "string", "array", "object"):
        if _TYPES[name](value):
            return name
    return type(value).__name__


def check(schema: Any, value: Any, path: str = "") -> list[str]:
    """Why `value` fails `schema`, one line each: "type", "enum", "const", "properties",
    "required", "additionalProperties", "items" and "anyOf"/"oneOf" are read; other
    keywords are not checked."""
    if not isinstance(schema, dict):
        return []
    where = path or "(root)"
    types = schema.get("type")
    if types is not None:
        names = [types] if isinstance(types, str) else list(types)
        if not any(_TYPES.get(n, lambda v: True)(value) for n in names):
            return [f"{where}: expected {' or '.join(names)}, got {_kind(value)}"]
    errors = []
    if "enum" in schema and value not in schema["enum"]:
        errors.append(f"{where}: must be one of {json.dumps(schema['enum'])}")
    if "const" in schema and value != schema["const"]:
        errors.append(f"{where}: must be {json.dumps(schema['const'])}")
    if isinstance(value, dict):
        properties = schema.get("properties") or {}
        for name in schema.get("required") or []:
            if name not in value:
                errors.append(f"{path + '.' if path else ''}{name}: Field required")
        extra = schema.get("additionalProperties", True)
        for name, item in value.items():
            at = f"{path + '.' if path else ''}{name}"
            if name in properties:
                errors += check(properties[name], item, at)
            elif extra is False:
                errors.append(f"{at}: not allowed")
            else:
                errors += check(extra, item, at)
    if isinstance(value, list) and isinstance(schema.get("items"), dict):
        for n, item in enumerate(value):
            errors += check(schema["items"], item, f"{path}.{n}" if path else str(n))
    for key in ("anyOf", "oneOf"):
        options = schema.get(key)
        if isinstance(options, list) and options and all(check(s, value, path) for s in options):
            errors.append(f"{where}: matches none of the {key} schemas")
    return errors
