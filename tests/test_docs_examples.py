"""The guide's examples, run as programs with the built module: each must exit cleanly and
print exactly the output that the guide shows beside it (docs/examples/NAME.out)."""

import pathlib
import subprocess
import sys

import pytest

EXAMPLES = sorted((pathlib.Path(__file__).resolve().parents[1] / "docs" / "examples").glob("*.py"))


def test_examples_found():
    # A moved folder must fail here rather than leave the parametrized test without cases.
    assert EXAMPLES


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda path: path.stem)
def test_example_prints_its_documented_output(example, tmp_path):
    expected = example.with_suffix(".out").read_text(encoding="utf-8")
    done = subprocess.run(
        [sys.executable, str(example)],
        cwd=tmp_path,  # examples must not depend on the folder they are run from
        capture_output=True,
        encoding="utf-8",
        timeout=120,
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == expected
