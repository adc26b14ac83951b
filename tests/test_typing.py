"""The shipped stubs (tagwire-stubs) against the built module, with mypy's stubtest, and the
examples type-checked in strict mode against those stubs, as a user's program would be."""

import ast
import os
import pathlib
import subprocess
import sys

import pytest

import tagwire
from tagwire import errors

from conftest import LATER_ERROR_NAMES, PROTECTION_METHODS

pytest.importorskip("mypy", reason="mypy is not installed (pip install '.[test]')")

ROOT = pathlib.Path(__file__).resolve().parents[1]


def mypy(*args, cwd=ROOT):
    # The installed stubs are found in site-packages, as they are for users. The cache lives
    # in this interpreter's environment, not in the source tree.
    env = dict(os.environ, MYPY_CACHE_DIR=str(pathlib.Path(sys.prefix) / "mypy-cache"))
    done = subprocess.run(
        [sys.executable, "-m", *args],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_stubs_match_the_module(tmp_path):
    # The stubs describe the fullest build; what this build lacks is allowed to be missing,
    # and nothing more (stubtest fails on an allowlist entry that matches nothing).
    absent = [
        (f"tagwire.errors.{name}", f"the linked Expat has no message for code {code}")
        for code, name in LATER_ERROR_NAMES.items()
        if not hasattr(errors, name)
    ] + [
        (f"tagwire.XMLParserType.{name}", f"the linked Expat has no XML_{name}")
        for name in PROTECTION_METHODS
        if not hasattr(tagwire.XMLParserType, name)
    ]
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("".join(f"{entry}  # {reason}\n" for entry, reason in absent))
    # Away from the source tree, which stubtest would leave a cache folder in.
    mypy("mypy.stubtest", "tagwire", "--allowlist", str(allowlist), cwd=tmp_path)


def test_examples_pass_strict_type_checking():
    mypy("mypy", "--strict", "docs/examples", "examples")


def parameters(function, bound):
    """(kind, name, default) of each parameter of an ast function, the first one dropped if
    it is bound ($module, cls); defaults as syntax trees."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    rows = [
        ("positional-only" if i < len(args.posonlyargs) else "positional", a.arg, default)
        for i, (a, default) in enumerate(zip(positional, defaults))
    ]
    rows += [("keyword-only", a.arg, d) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return [(kind, name, d and ast.dump(d)) for kind, name, d in rows[1 if bound else 0 :]]


# Each default of intern (a new dictionary for each parser) as the stubs write it.
INTERN_DEFAULTS = {"<unrepresentable>": "...", "intern={}": "intern=..."}


# stubtest leaves ParserCreate out: inspect cannot read a text signature with a default that
# shows as <unrepresentable> (a new intern dictionary), which ParserCreate keeps. The
# parameters of all of them are compared here.
@pytest.mark.parametrize("name", ["ParserCreate", "iterparse", "EventParser", "records", "to_dict"])
def test_stub_parameters_match_the_text_signature(name):
    text = getattr(tagwire, name).__text_signature__.replace("$", "")
    for shown, stubbed in INTERN_DEFAULTS.items():
        text = text.replace(shown, stubbed)
    runtime = ast.parse(f"def f{text}: ...")
    stubs = ast.parse((ROOT / "tagwire-stubs" / "__init__.pyi").read_text(encoding="utf-8"))
    (stub,) = [node for node in stubs.body if getattr(node, "name", None) == name]
    is_class = isinstance(stub, ast.ClassDef)
    if is_class:
        (stub,) = [node for node in stub.body if getattr(node, "name", None) == "__new__"]
    assert parameters(stub, bound=is_class) == parameters(
        runtime.body[0], bound=getattr(tagwire, name).__text_signature__.startswith("($")
    )

