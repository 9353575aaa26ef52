"""Instructions per publish(), per sample handled and per query answered,
counted by callgrind.

Counts instructions, not seconds, so the figure is the same run after run
whatever else the machine is doing: the measure for small changes on the hot
paths, where timings are noisier than the change. Zenoh stays out of it: the
publisher puts into a list and the handler is given stand-in samples whose
payload is read by a builtin, so the figures are the library's own work plus
the interpreter's; the service's handler echoes the request and replies into
a dictionary.

Each path runs twice in a child under callgrind, with a short and a long loop;
the difference divided by the difference in iterations is the cost of one
call, free of start-up. Only the main thread is counted: native pools started
at import (NumPy's, the JPEG workers) wait in ways whose count varies. With
--against DIR (a directory holding another build's tessmir extension, put
first on the import path), that build is counted the same way and the ratio
new / other printed beside it.

Needs valgrind; prints a line saying so and ends when it is missing.
"""

import os
import shutil
import subprocess
import sys
import tempfile

import command

SHORT, LONG = 200, 20_200

CHILD = r"""
import sys, types
from loguru import logger
logger.remove()
import tessmir
from tessmir import BufferedSubscriber, Publisher, Service, Subscriber

path, n = sys.argv[1], int(sys.argv[2])
sink = []
entity = types.SimpleNamespace(put=sink.append, undeclare=lambda: None)
session = types.SimpleNamespace(declare_publisher=lambda *a, **k: entity,
                                declare_subscriber=lambda *a, **k: entity,
                                declare_queryable=lambda *a, **k: entity)
if path == "publish":
    pub = Publisher("bench/instructions", session=session, serializer=None)
    message = b"x" * 64
    publish = pub.publish
    for _ in range(n):
        publish(message)
        sink.clear()
elif path == "query":
    srv = Service("bench/instructions", bytes, session=session, request_deserializer=None,
                  response_serializer=None)
    replies = {}
    data = b"x" * 64
    query = types.SimpleNamespace(payload=types.SimpleNamespace(to_bytes=data.__bytes__),
                                  reply=replies.__setitem__)
    handle = srv._on_query
    for _ in range(n):
        handle(query)
else:
    if path == "buffered":
        sub = BufferedSubscriber("bench/instructions", session=session, deserializer=None)
    else:
        sub = Subscriber("bench/instructions", session=session, deserializer=None)
    data = b"x" * 64
    sample = types.SimpleNamespace(payload=types.SimpleNamespace(to_bytes=data.__bytes__))
    handle = sub._on_sample
    for _ in range(n):
        handle(sample)
"""


def instructions(python, pythonpath, path, n):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        env = dict(os.environ, PYTHONHASHSEED="0")
        if pythonpath:
            env["PYTHONPATH"] = pythonpath
        subprocess.run(["valgrind", "--tool=callgrind", "--separate-threads=yes",
                        f"--callgrind-out-file={out}",
                        python, "-c", CHILD, path, str(n)],
                       env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(out + "-01") as f:  # the main thread
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    return int(line.split()[1])
    raise RuntimeError("callgrind wrote no total")


def per_call(pythonpath, path):
    short = instructions(sys.executable, pythonpath, path, SHORT)
    long = instructions(sys.executable, pythonpath, path, LONG)
    return (long - short) / (LONG - SHORT)


def main():
    parser = command.parser(__doc__, "about 1.5 min, twice that with --against")
    parser.add_argument("--against", help="directory holding another build's extension")
    args = parser.parse_args()
    if shutil.which("valgrind") is None:
        print("valgrind not found: instruction counts skipped")
        return
    for path, label in [("publish", "per publish() of 64 B"),
                        ("sample", "per sample, Subscriber (1 kept)"),
                        ("buffered", "per sample, BufferedSubscriber (100)"),
                        ("query", "per query answered (_on_query)")]:
        new = per_call(None, path)
        line = f"{label:<36} {new:10.1f} instructions"
        if args.against:
            other = per_call(os.path.abspath(args.against), path)
            line += f"   other build {other:10.1f}   ratio {new / other:5.3f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
