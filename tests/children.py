"""Child interpreters, for what one test process cannot show: interpreter
exit, Ctrl-C, what an import does to a fresh process. Every child runs this
interpreter with a time limit; its code is dedented, so a test may indent it
under its own lines.

A child that is sent Ctrl-C asks for it with `ctrl_c=True`: Python turns
SIGINT into KeyboardInterrupt only when it starts with SIGINT not ignored,
and a child inherits the suite's own disposition, which is "ignored" when the
suite runs as a background job of a non-interactive shell (`make test &`, a
CI runner's shell).

The suite's loopback configuration (TESSMIR_ZENOH_CONFIG, set by conftest)
is inherited, so a child that opens the shared session without a
configuration of its own still stays on 127.0.0.1.
"""

import subprocess
import sys
import textwrap

from loopback import loopback_dict

# A library program: loguru's lines on stdout as level|module|message, the
# classes at hand, and LOOPBACK, a configuration that stays on 127.0.0.1.
PRELUDE = f"""
import sys, threading, time
from loguru import logger
logger.remove()
logger.add(sys.stdout, level="DEBUG", format="{{level}}|{{name}}|{{message}}")
import tessmir
from tessmir import ZenohConfig
from tessmir.api.publisher import Publisher
from tessmir.api.subscriber import Subscriber
from tessmir.api.service import Service, ServiceClient
from tessmir.patterns.node import Node
LOOPBACK = ZenohConfig(extra_config={loopback_dict()!r})
"""


# What an interpreter started from a terminal has: Ctrl-C raises
# KeyboardInterrupt in the main thread.
CTRL_C_RAISES = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"


def python_command(code, *args, prelude="", ctrl_c=False):
    head = CTRL_C_RAISES if ctrl_c else ""
    return [sys.executable, "-c", head + prelude + textwrap.dedent(code), *map(str, args)]


def run_python(code, *args, prelude="", ctrl_c=False, timeout=60, **kwargs):
    """Runs `code` after `prelude` in a fresh interpreter, `args` on its
    command line; returns the finished process, its output as text. With
    `ctrl_c`, SIGINT raises KeyboardInterrupt in the child however the suite
    was started."""
    return subprocess.run(
        python_command(code, *args, prelude=prelude, ctrl_c=ctrl_c),
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )


def run_program(path, timeout=60, **kwargs):
    """Runs the Python program at `path` as a user would."""
    return subprocess.run(
        [sys.executable, path], capture_output=True, text=True, timeout=timeout, **kwargs
    )


def start_python(code, *args, prelude="", ctrl_c=False, **kwargs):
    """Starts `code` without waiting for it, for a test that talks to the
    child or signals it; its output comes on pipes, as text, unless `kwargs`
    say otherwise. With `ctrl_c`, SIGINT raises KeyboardInterrupt in the
    child however the suite was started. Pair it with `stop`."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("text", True)
    return subprocess.Popen(python_command(code, *args, prelude=prelude, ctrl_c=ctrl_c), **kwargs)


def stop(child, timeout=10):
    """Kills the child if it still runs, and reaps it."""
    if child.poll() is None:
        child.kill()
    child.wait(timeout=timeout)


def problems(stdout):
    """The warnings and errors among a PRELUDE child's log lines."""
    return [l for l in stdout.splitlines() if l.startswith(("WARNING|", "ERROR|"))]
