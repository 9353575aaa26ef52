"""The command line of a bench: `--help` prints what it measures (its
docstring), its options and how long a run takes, and an unknown option
stops it with the usage line (exit status 2) before anything is measured."""

import argparse
import math


def parser(doc, takes):
    """A parser for a bench described by `doc`, whose run `takes` the time it says."""
    return argparse.ArgumentParser(
        description=doc,
        epilog=f"A run takes {takes}.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )


def positive_seconds(text):
    seconds = float(text)
    if not 0 < seconds < math.inf:  # NaN included
        raise argparse.ArgumentTypeError(f"not a positive, finite number of seconds: {text}")
    return seconds


def add_seconds_per_run(parser, default):
    """The optional positional argument of the benches that time runs of a set length."""
    parser.add_argument("seconds", nargs="?", type=positive_seconds, default=default,
                        help=f"seconds per run (default {default:g})")
