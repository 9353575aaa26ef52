"""Every Python example of the README runs as it stands, on loopback.

Each runs as a program file, as a user would copy it (a `spawn` child imports
its parent's file). The suite's loopback configuration (TESSMIR_ZENOH_CONFIG)
is inherited by the child processes, so examples that open the shared session
without a configuration of their own stay on 127.0.0.1 too.
"""

import pytest

from children import run_program, run_python
from loopback import free_port
from readme import python_snippets


def test_readme_has_python_examples():
    assert len(python_snippets()) >= 5


@pytest.mark.parametrize("index", range(len(python_snippets())))
def test_readme_example_runs(index, tmp_path):
    code = python_snippets()[index].replace("7448", str(free_port()))
    program = tmp_path / "example.py"
    program.write_text(code)
    out = run_program(program)
    assert out.returncode == 0, code + out.stderr
    assert "Traceback" not in out.stderr


def test_logging_disabled_before_the_import_silences_the_library():
    out = run_python(
        """
        import sys
        from loguru import logger
        logger.remove()
        logger.add(sys.stdout, level="TRACE", format="{name}|{message}")
        logger.disable("tessmir")
        import tessmir
        from tessmir import Publisher, Subscriber
        sub = Subscriber("readme/quiet", callback=print)
        Publisher("readme/quiet").publish("message")
        tessmir.cleanup_session()
        print("end")
        """
    )
    assert out.returncode == 0, out.stderr
    assert "tessmir" not in out.stdout, out.stdout
    assert "end" in out.stdout.splitlines()
