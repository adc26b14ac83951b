"""The atheris entry point: `python tests/fuzz/fuzz_tagwire.py [libFuzzer options] CORPUS...`.

scripts/fuzz builds the instrumented module, the seed corpus and the runtime this needs.
"""

import gc
import os
import sys

import atheris

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

with atheris.instrument_imports(include=["harness"]):
    import harness

runs = 0


def test_one_input(data):
    global runs
    harness.run_one(data)
    runs += 1
    if runs % 500 == 0:
        # Cycles through handlers and sub-parsers go with the collector, so clear slots run.
        gc.collect()


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
