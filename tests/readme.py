"""The README's Python snippets, for the tests that run and type-check them."""

import re
import textwrap
from pathlib import Path

README = Path(__file__).resolve().parents[1] / "README.md"


def python_snippets():
    """Each ```python block, dedented (one inside a list item is indented with it)."""
    text = README.read_text()
    return [textwrap.dedent(code) for code in re.findall(r"```python\n(.*?)```", text, flags=re.S)]
