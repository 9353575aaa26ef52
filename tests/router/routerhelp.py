"""Child processes for the routed tests: a Zenoh router, and programs that use
the library in client mode, each driven line by line over its pipes.

A child reads one JSON-encoded snippet of Python per line on stdin, runs it
(an expression is evaluated, anything else executed) and answers with one
line on stdout: "=> " and the JSON of the result's repr, or "!! " and the
JSON of the error's repr. Its log lines go to stderr. Every wait is bounded.
"""

import ast
import json
import os
import queue
import subprocess
import threading
import time

from children import start_python, stop
from loopback import loopback_dict

# Runs first in every child: the command loop comes after the role's prelude.
COMMAND_LOOP = """
import json as _json, sys as _sys

def _answer(prefix, value):
    _sys.stdout.write(prefix + _json.dumps(repr(value)) + "\\n")
    _sys.stdout.flush()

for _line in _sys.stdin:
    _code = _json.loads(_line)
    try:
        try:
            _compiled = compile(_code, "<test>", "eval")
        except SyntaxError:
            exec(compile(_code, "<test>", "exec"))
            _answer("=> ", None)
        else:
            _answer("=> ", eval(_compiled))
    except BaseException as _error:
        _answer("!! ", _error)
"""


def router_prelude(port):
    config = loopback_dict(listen_port=port, mode="router")
    return f"""
import json, zenoh
router = zenoh.open(zenoh.Config.from_json5(json.dumps({config!r})))
"""


# A library program: loguru to stderr, the communication classes at hand,
# and a look at the process's own UDP sockets (multicast scouting needs one).
CLIENT_PRELUDE = """
import os, re, sys, threading, time
from loguru import logger
logger.remove()
logger.add(sys.stderr, level="DEBUG", format="{level}|{name}|{message}")
import tessmir
from tessmir.api.publisher import Publisher
from tessmir.api.subscriber import Subscriber
from tessmir.api.service import Service, ServiceClient

def udp_sockets():
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        match = re.fullmatch(r"socket:\\[(\\d+)\\]", target)
        if match:
            inodes.add(match.group(1))
    found = []
    for table in ("udp", "udp6"):
        with open(f"/proc/self/net/{table}") as f:
            for row in f.readlines()[1:]:
                cols = row.split()
                if cols[9] in inodes:
                    found.append(cols[1])
    return found

def until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True
"""

CONFIG_VARIABLES = ("TESSMIR_ZENOH_CONFIG", "ZENOH_CONFIG", "ZENOH_MODE", "ZENOH_ROUTER")


def environment(**variables):
    """This process's environment without any Zenoh configuration variable
    (the suite's own safety net included), plus `variables`."""
    env = {k: v for k, v in os.environ.items() if k not in CONFIG_VARIABLES}
    env.update(variables)
    return env


class ChildFailed(AssertionError):
    pass


class Child:
    """A Python child process run through the command loop."""

    def __init__(self, prelude, env=None, name="child"):
        self.name = name
        self.proc = start_python(
            COMMAND_LOOP,
            prelude=prelude,
            stdin=subprocess.PIPE,
            env=env if env is not None else environment(),
        )
        self._answers = queue.Queue()
        self._log = []
        threading.Thread(target=self._read_answers, daemon=True).start()
        threading.Thread(target=self._read_log, daemon=True).start()

    def _read_answers(self):
        for line in self.proc.stdout:
            self._answers.put(line.rstrip("\n"))
        self._answers.put(None)

    def _read_log(self):
        for line in self.proc.stderr:
            self._log.append(line.rstrip("\n"))

    def log(self):
        return list(self._log)

    def expect_log(self, line, timeout=10.0):
        """Waits for `line` among the log lines (they arrive on a pipe of
        their own, so they may trail the answers)."""
        deadline = time.monotonic() + timeout
        while line not in self._log:
            if time.monotonic() >= deadline:
                self._fail(f"never logged {line!r}")
            time.sleep(0.02)

    def _fail(self, what):
        tail = "\n".join(self._log[-30:])
        raise ChildFailed(f"{self.name}: {what}\n--- its stderr ---\n{tail}")

    def send(self, code):
        self.proc.stdin.write(json.dumps(code) + "\n")
        self.proc.stdin.flush()

    def answer(self, timeout):
        """The next answer, as the value its repr spells when that is a
        literal, else as the repr text."""
        try:
            line = self._answers.get(timeout=timeout)
        except queue.Empty:
            self._fail(f"no answer within {timeout} s")
        if line is None:
            self.proc.wait(timeout=5)
            self._fail(f"exited with code {self.proc.returncode}")
        prefix, text = line[:3], json.loads(line[3:])
        if prefix == "!! ":
            self._fail(f"raised {text}")
        try:
            return ast.literal_eval(text)
        except (ValueError, SyntaxError):
            return text

    def ask(self, code, timeout=15.0):
        self.send(code)
        return self.answer(timeout)

    def close(self, timeout=15.0):
        """Ends the command loop so that the program exits by itself; kills
        it if it does not. Returns the exit code."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.kill()
        return self.proc.returncode

    def kill(self):
        stop(self.proc)


class Router:
    """A Zenoh router in a child process, listening on one loopback port;
    `kill` then `start` brings it back on the same port."""

    def __init__(self, port):
        self.port = port
        self.endpoint = f"tcp/127.0.0.1:{port}"
        self._child = None

    @property
    def running(self):
        return self._child is not None and self._child.proc.poll() is None

    def start(self, timeout=15.0):
        assert not self.running
        self._child = Child(router_prelude(self.port), name=f"router on {self.port}")
        self._child.ask("1", timeout=timeout)  # answers once the router listens

    def kill(self):
        """Ends the router the hard way, as a crash would: the system closes its
        connections, so the clients see them go at once."""
        if self._child is not None:
            self._child.kill()
            self._child = None
