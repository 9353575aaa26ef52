# Two entry points: `make test` and `make demo`. Each sets the machine up as
# far as needed (Debian packages, .venv with Python 3.13, Python packages),
# builds and installs the extension, then runs the suite or the demo.
#
# For a user's own environment: `make system-packages` installs only the
# Debian packages the build and the module need; `make install-check` builds a
# wheel with build isolation, installs it into a fresh virtual environment and
# runs a program with it from outside the checkout (CI runs it).
#
# Two habits on top: `make sanitize` runs the suite against a build with
# AddressSanitizer and UndefinedBehaviorSanitizer (SANITIZE_ARGS: pytest
# arguments, default the whole suite); `make fuzz` fuzzes every decoder of
# network bytes (FUZZ_SECONDS per target, default 60; FUZZ_TARGETS; FUZZ_JOBS);
# `make format` formats src/ with the pinned clang-format and `make
# format-check` fails on a file it would change.

VENV    := .venv
PY      := $(VENV)/bin/python
SOURCES := $(shell find src -type f) CMakeLists.txt pyproject.toml
CXX_SOURCES := $(shell find src -name '*.cpp' -o -name '*.hpp' | sort)

.PHONY: all test demo build setup system-packages install-check bench clean sanitize fuzz format format-check

all: build

setup: $(VENV)/.setup-done

$(VENV)/.setup-done: tools/setup-env.sh tools/system-packages.sh tools/apt.sh
	VENV=$(VENV) tools/setup-env.sh
	touch $@

system-packages:
	tools/system-packages.sh

build: $(VENV)/.build-done

# pip builds quietly: the line before it says what the wait is for. The build
# directory is this build's own, kept for fast rebuilds: a `pip install` of the
# checkout with build isolation builds in a fresh one, so that neither reads a
# CMake cache that points into the other's (maybe deleted) build environment.
$(VENV)/.build-done: $(VENV)/.setup-done $(SOURCES)
	@echo "Compiling the extension (a first build takes about 20 s on 8 cores, 1 min on 2; after a small change, seconds)"
	$(PY) -m pip install -q --no-build-isolation --no-deps -C build-dir=build/{wheel_tag} .
	touch $@

test: build
	$(PY) -m pytest -q tests

demo: build
	$(PY) examples/demo.py

install-check: setup
	VENV=$(VENV) tools/install-check.sh

sanitize: build
	VENV=$(VENV) tools/sanitize.sh $(SANITIZE_ARGS)

fuzz: build
	VENV=$(VENV) tools/fuzz.sh

format: setup
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)

format-check: setup
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

clean:
	rm -rf build $(VENV)
