"""Coverage-guided fuzzing of one decoder: python fuzz/harness.py TARGET [libFuzzer options] [corpus dirs].

Run through tools/fuzz.sh (`make fuzz`), which builds the instrumented
extension, makes the seed corpus and sets the sanitizer up.
"""

import sys

import atheris

with atheris.instrument_imports(include=["targets"]):
    import targets

from loguru import logger

logger.disable("tessmir")  # the readers' warnings, once per input, would only slow the run


def main():
    name = sys.argv.pop(1)
    if name not in targets.TARGETS:
        sys.exit(f"unknown target {name!r}; targets: {', '.join(targets.TARGETS)}")
    atheris.Setup(sys.argv, lambda data: targets.run(name, data))
    atheris.Fuzz()


if __name__ == "__main__":
    main()
