"""Models: callables `model(system_prompt, messages, tools) -> Reply` on the official client libraries.

Each client library is an optional extra (`pip install "quorvel[openai]"`,
`"quorvel[anthropic]"`, `"quorvel[litellm]"`) and is imported only when a model is made.
"""

from .._types import ModelError, ModelTimeout, Reply, Usage
from ._anthropic import Anthropic
from ._base import Model
from ._litellm import LiteLLM
from ._openai_chat import OpenAIChat
from ._openai_responses import OpenAIResponses

__all__ = ["Anthropic", "LiteLLM", "Model", "ModelError", "ModelTimeout", "OpenAIChat", "OpenAIResponses", "Reply", "Usage"]
