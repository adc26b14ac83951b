"""What the distribution carries beside the module: version and metadata, the licence and
the stubs, both in the installed wheel and in an sdist made from this tree, which builds
against the system's Expat by itself."""

import base64
import email.parser
import hashlib
import importlib.metadata
import pathlib
import shutil
import subprocess
import sys
import tarfile

import pytest

from conftest import BUNDLED, INSTALLED_WHEEL

ROOT = pathlib.Path(__file__).resolve().parents[1]
SUPPORTED = ["3.9", "3.10", "3.11", "3.12", "3.13", "3.14", "3.15"]
STUBS = ["tagwire-stubs/__init__.pyi", "tagwire-stubs/errors.pyi", "tagwire-stubs/model.pyi"]


def project_table():
    try:
        import tomllib
    except ImportError:  # before 3.11; pytest depends on tomli there
        import tomli as tomllib
    return tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]


def check_metadata(meta):
    assert meta["Name"] == "tagwire"
    assert meta["Version"] == project_table()["version"]
    assert meta["License"] == "MIT"
    assert meta["Author"] == "the tagwire developers"
    classifiers = meta.get_all("Classifier")
    assert "License :: OSI Approved :: MIT License" in classifiers
    assert "Typing :: Typed" in classifiers
    assert "%d.%d" % sys.version_info[:2] in SUPPORTED
    for version in SUPPORTED:
        assert f"Programming Language :: Python :: {version}" in classifiers
    urls = dict(entry.split(", ", 1) for entry in meta.get_all("Project-URL"))
    assert sorted(urls) == ["Documentation", "Homepage", "Issues"]


def test_installed_distribution():
    dist = importlib.metadata.distribution("tagwire")
    # The documented way to ask for the version; the module itself has no attribute for it.
    assert importlib.metadata.version("tagwire") == dist.version
    check_metadata(dist.metadata)
    files = {f.as_posix() for f in dist.files}
    assert set(STUBS) <= files
    licences = {f.as_posix().split("/licenses/", 1)[1]: f
                for f in dist.files if "/licenses/" in f.as_posix()}
    assert "MIT License" in licences["LICENSE"].read_text()
    if INSTALLED_WHEEL:
        # The release wheel carries Expat, so it carries Expat's notice too, and names both.
        expat = licences["expat/COPYING"].read_text()
        assert "Thai Open Source Software Center" in expat
        assert "Permission is hereby granted" in expat
        assert dist.metadata.get_all("License-File") == ["LICENSE", "expat/COPYING"]
    elif not BUNDLED:
        assert "expat/COPYING" not in licences
    # RECORD matches what was installed, also where scripts/wheel rewrote it.
    for f in dist.files:
        if f.hash is not None:
            data = f.locate().read_bytes()
            assert f.size == len(data), f
            assert f.hash.mode == "sha256", f
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            assert f.hash.value == digest.decode(), f


def test_sdist_contents(tmp_path):
    pytest.importorskip("scikit_build_core", reason="scikit-build-core is not installed")
    built = subprocess.run(
        [sys.executable, "-c",
         "import sys; from scikit_build_core.build import build_sdist; print(build_sdist(sys.argv[1]))",
         str(tmp_path)],
        cwd=ROOT, capture_output=True, text=True, timeout=300,
    )
    assert built.returncode == 0, built.stderr
    name = built.stdout.split()[-1]
    with tarfile.open(tmp_path / name) as sdist:
        top = name[: -len(".tar.gz")]
        members = {m.name[len(top) + 1 :] for m in sdist.getmembers()}
        assert {"LICENSE", "pyproject.toml", *STUBS} <= members
        assert not any(m.startswith("build/") for m in members)
        # Expat's source is fetched for a bundled build, never shipped; tagwire's patch to
        # it is.
        assert not any(m.endswith(("xmlparse.c", "xmltok.c", "expat.h")) for m in members)
        assert "cmake/patches/expat-positions.patch" in members
        meta = email.parser.BytesParser().parse(sdist.extractfile(f"{top}/PKG-INFO"))
        # The "data" filter where the interpreter has it; 3.13 warns without one.
        safe = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
        sdist.extractall(tmp_path / "unpacked", **safe)
    check_metadata(meta)
    # Built from the sdist alone against the system's Expat: nothing to fetch.
    cmake = shutil.which("cmake")
    if cmake is None or INSTALLED_WHEEL:
        return
    source = tmp_path / "unpacked" / top
    command = [cmake, "-S", str(source), "-B", str(tmp_path / "build"),
               "-DPython_EXECUTABLE=" + sys.executable]
    if shutil.which("ninja"):
        command += ["-G", "Ninja"]
    for step in (command, [cmake, "--build", str(tmp_path / "build")]):
        done = subprocess.run(step, capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stdout + done.stderr
