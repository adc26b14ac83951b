"""The documentation's examples run as shown: the guide's programs (docs/examples/NAME.py)
must exit cleanly and print exactly the output beside them (NAME.out), and every interactive
example (``>>>``) on a page must give the output the page shows."""

import doctest
import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

DOCS = pathlib.Path(__file__).resolve().parents[1] / "docs"
# Programs that need a package the test environments lack, and the extra that installs it:
# CI installs it for these programs alone.
NEEDS = {"dask_cluster": ("distributed", "dask")}
# On PYTHONPATH, it keeps the interpreter's XML modules out of the programs' processes.
XML_FREE = pathlib.Path(__file__).resolve().parent / "xml_free"
EXAMPLES = sorted((DOCS / "examples").glob("*.py"))
PAGES = sorted(path for path in DOCS.rglob("*.rst") if ">>> " in path.read_text(encoding="utf-8"))


@pytest.mark.parametrize("found", [EXAMPLES, PAGES], ids=["programs", "pages"])
def test_examples_found(found):
    # A moved folder must fail here rather than leave the parametrized test without cases.
    assert found


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda path: path.stem)
def test_example_prints_its_documented_output(example, tmp_path):
    module, extra = NEEDS.get(example.stem, (None, None))
    if module and importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} is not installed (pip install '.[{extra}]')")
    expected = example.with_suffix(".out").read_text(encoding="utf-8")
    path = os.pathsep.join(filter(None, [str(XML_FREE), os.environ.get("PYTHONPATH")]))
    env = dict(os.environ, PYTHONPATH=path)
    if module == "distributed":
        # Development mode turns on asyncio's debug mode, which reports every slow callback of
        # Dask's event loop on stderr, as a loaded machine makes some.
        env.pop("PYTHONDEVMODE", None)
    done = subprocess.run(
        [sys.executable, str(example)],
        cwd=tmp_path,  # examples must not depend on the folder they are run from
        env=env,
        capture_output=True,
        encoding="utf-8",
        timeout=120,
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == expected


@pytest.mark.parametrize("page", PAGES, ids=lambda path: str(path.relative_to(DOCS)))
def test_page_examples_give_their_output(page):
    # Each page is one session, its examples run in order, as a reader would type them.
    failed, attempted = doctest.testfile(
        str(page), module_relative=False, encoding="utf-8", report=False,
        optionflags=doctest.ELLIPSIS)
    assert attempted
    assert failed == 0, f"{failed} of {attempted} examples on {page.name} failed (see above)"
