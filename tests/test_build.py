"""An Expat that tagwire cannot use stops the build with one clear message, and so does a bundled
Expat that tagwire's patch does not fit; the import fails with an ImportError when the library
loaded at run time is another than the one built against."""

import os
import shutil
import subprocess
import sys

import pytest

import tagwire
from conftest import mapped_expat

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# What every refusal tells the reader: the packages to install and how to point the build
# at an Expat elsewhere.
GUIDANCE = [
    "apt-get install libexpat1-dev",
    "scripts/setup-system",
    "dnf install expat-devel",
    "apk add expat-dev",
    "conda install expat",
    "-Ccmake.define.TAGWIRE_EXPAT_PREFIX=/path/to/prefix",
]


def fake_header(prefix, version, folder="include"):
    """An expat.h that states a version and nothing else: enough for the checks before any
    program is compiled against it."""
    os.makedirs(os.path.join(prefix, folder))
    with open(os.path.join(prefix, folder, "expat.h"), "w") as header:
        for part, number in zip(("MAJOR", "MINOR", "MICRO"), version.split(".")):
            header.write("#define XML_%s_VERSION %s\n" % (part, number))


def link(target, *path):
    os.makedirs(os.path.dirname(os.path.join(*path)), exist_ok=True)
    os.symlink(target, os.path.join(*path))


def wide_expat_library():
    """The wide-character build that Debian installs beside the Expat tagwire loaded."""
    if tagwire.expat_linkage == "bundled":
        pytest.skip("the bundled Expat has no wide-character build beside it")
    [loaded] = mapped_expat()
    wide = os.path.join(os.path.dirname(loaded), "libexpatw.so.1")
    if not os.path.exists(wide):
        pytest.skip("no wide-character Expat (libexpatw) beside " + loaded)
    return wide


def no_expat(prefix):
    os.makedirs(prefix)
    return "Expat's header expat.h was not found under TAGWIRE_EXPAT_PREFIX=" + prefix


def header_only(prefix):
    fake_header(prefix, "2.6.0")
    return "Expat's library (libexpat) was not found under TAGWIRE_EXPAT_PREFIX=" + prefix


def too_old(prefix):
    fake_header(prefix, "2.4.9")
    os.makedirs(os.path.join(prefix, "lib"))
    open(os.path.join(prefix, "lib", "libexpat.so"), "w").close()
    return "Expat 2.4.9 (%s/include/expat.h) is older than 2.5." % prefix


def wide_characters(prefix):
    # The header of the Expat under test with the wide build of the same version: the header
    # alone cannot tell, only the library's own feature list.
    headers = os.environ.get("TAGWIRE_TEST_EXPAT_PREFIX")
    if not headers:
        pytest.skip("TAGWIRE_TEST_EXPAT_PREFIX (set by scripts/test) names no Expat headers")
    for name in ("expat.h", "expat_external.h"):
        link(os.path.join(headers, "include", name), prefix, "include", name)
    # Under its own name too, so that the probe loads it from there, not the system's.
    wide = wide_expat_library()
    for name in ("libexpat.so", os.path.basename(wide)):
        link(wide, prefix, "lib", name)
    return "cannot serve tagwire: it is built for wide characters (XML_UNICODE), not for UTF-8"


@pytest.mark.parametrize("make_prefix", [no_expat, header_only, too_old, wide_characters])
def test_configure_refuses_unusable_expat(tmp_path, make_prefix):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("no cmake on PATH")
    prefix = str(tmp_path / "prefix")
    problem = make_prefix(prefix)
    command = [cmake, "-S", ROOT, "-B", str(tmp_path / "build"),
               "-DPython_EXECUTABLE=" + sys.executable, "-DTAGWIRE_EXPAT_PREFIX=" + prefix]
    if shutil.which("ninja"):
        command += ["-G", "Ninja"]
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode != 0
    output = done.stdout + done.stderr
    assert output.count("CMake Error") == 1, output
    # CMake re-wraps the message's lines.
    text = " ".join(output.split())
    for expected in [problem] + GUIDANCE:
        assert expected in text, output


def fake_source(tree, xmltok):
    """An Expat source tree as scripts/expat --source makes one, as far as the checks before
    Expat's own build read it: its release, its CMake file and the tokenizer (if any)."""
    fake_header(tree, "2.99.1", "lib")
    open(os.path.join(tree, "CMakeLists.txt"), "w").close()
    open(os.path.join(tree, "lib", "xmlparse.c"), "w").close()
    if xmltok is not None:
        with open(os.path.join(tree, "lib", "xmltok.c"), "w") as f:
            f.write(xmltok)


@pytest.mark.parametrize("xmltok", [
    pytest.param("/* a tokenizer rewritten since the patch was made */\n", id="changed"),
    pytest.param(None, id="absent"),
])
def test_configure_refuses_a_bundled_expat_the_patch_does_not_fit(tmp_path, xmltok):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("no cmake on PATH")
    if shutil.which("patch") is None:
        pytest.skip("no patch on PATH")
    tree = str(tmp_path / "expat")
    fake_source(tree, xmltok)
    # The compiler checks run make and cc, which a sanitizer's preloaded runtime would stop.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    if not generator and shutil.which("make") is None:
        pytest.skip("neither ninja nor make on PATH")
    done = subprocess.run([cmake, *generator, "-S", ROOT, "-B", str(tmp_path / "build"),
                           "-DPython_EXECUTABLE=" + sys.executable,
                           "-DTAGWIRE_EXPAT_SOURCE_DIR=" + tree], capture_output=True, text=True,
                          env=env)
    assert done.returncode != 0
    output = done.stdout + done.stderr
    assert output.count("CMake Error") == 1, output
    text = " ".join(output.split())
    patch = os.path.join(ROOT, "cmake", "patches", "expat-positions.patch")
    # Which patch, which Expat, and never a build of it unpatched.
    assert "tagwire's patch %s does not apply to Expat 2.99.1" % patch in text, output
    assert "Building the bundled Expat" not in output


def test_import_refuses_wide_expat_loaded_at_run_time():
    # The module was built against a UTF-8 Expat; another library loaded first takes its place.
    wide = wide_expat_library()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(tagwire.__file__)
    # After whatever is preloaded already (a sanitizer's runtime must stay first).
    env["LD_PRELOAD"] = " ".join([p for p in [env.get("LD_PRELOAD")] if p] + [wide])
    done = subprocess.run([sys.executable, "-c", "import tagwire"], env=env, capture_output=True,
                          text=True)
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: tagwire cannot use the Expat ")
    assert last.endswith(
        " loaded: it is built for wide characters (XML_UNICODE), not for UTF-8 (char XML_Char)")
