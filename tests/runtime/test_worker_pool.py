"""The native worker pool that the JPEG engine splits large pictures over,
driven directly by a small C++ program built from the pool's own source:
empty jobs, jobs whose tasks fail, and concurrent callers."""

import os
import pathlib
import subprocess

import pytest

from native import compiler

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = [ROOT / "src/runtime/worker_pool.cpp",
           pathlib.Path(__file__).with_name("worker_pool_check.cpp")]
SANITIZERS = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"]


def clean_env():
    """The environment without a sanitizer runtime preloaded into this
    process (the suite may run under one): the program brings its own."""
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    env.pop("LD_PRELOAD", None)
    return env


@pytest.fixture(scope="module")
def checker(tmp_path_factory):
    binary = tmp_path_factory.mktemp("pool") / "worker_pool_check"
    build = [compiler("CXX", "g++", "clang++"), "-std=c++20", "-O1", "-g", "-pthread", f"-I{ROOT / 'src'}",
             *SANITIZERS, *map(str, SOURCES), "-o", str(binary)]
    subprocess.run(build, check=True, timeout=300, env=clean_env())
    return binary


def test_the_pool_runs_empty_failing_and_concurrent_jobs(checker):
    done = subprocess.run([str(checker)], capture_output=True, text=True, timeout=60,
                          env=clean_env())
    lines = done.stdout.splitlines()
    assert [line for line in lines if not line.startswith("ok ")] == [], done.stderr
    assert done.returncode == 0 and len(lines) == 8, done.stderr
