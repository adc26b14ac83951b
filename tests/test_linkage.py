"""How tagwire reaches Expat: a bundled Expat stays the module's own whatever other Expat the
process loads, and a module linked to a system's Expat imports beside an older build of it,
going without what that build lacks."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import tagwire
from conftest import BUNDLED, INSTALLED_WHEEL, PROTECTION_METHODS, interpreter_expat, mapped_expat

OPTIONAL = ("XML_SetReparseDeferralEnabled", "XML_SetHashSalt16Bytes") + tuple(
    "XML_" + name for name in PROTECTION_METHODS)

# Run in a child: loads `how` (none, global: ctypes with RTLD_GLOBAL before the import, or
# preload: already there through LD_PRELOAD), imports tagwire and reports what it runs with.
PROBE = textwrap.dedent("""
    import ctypes, json, os, sys
    how, library = sys.argv[1], sys.argv[2]
    if how == "global":
        ctypes.CDLL(library, mode=ctypes.RTLD_GLOBAL)
    import tagwire
    api = ctypes.pythonapi
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    record = api.PyCapsule_GetPointer(tagwire.expat_CAPI, b"tagwire.expat_CAPI")
    # The two optional fields end the record: after the magic, four int32 and 19 pointers.
    first = record + ctypes.sizeof(ctypes.c_char_p) + 4 * 4 + 19 * ctypes.sizeof(ctypes.c_void_p)
    fields = [ctypes.c_void_p.from_address(first + i * ctypes.sizeof(ctypes.c_void_p)).value
              for i in range(2)]
    seen = []
    p = tagwire.ParserCreate()
    p.StartElementHandler = lambda name, attrs: seen.append(name)
    p.Parse(b"<a><b/></a>", True)
    try:
        tagwire.EventParser(alloc_tracker_maximum_amplification=100.0)
        refusal = None
    except NotImplementedError as e:
        refusal = str(e)
    with open("/proc/self/maps") as maps:
        mapped = sorted({line.split(None, 5)[5].strip() for line in maps
                         if len(line.split(None, 5)) == 6 and "libexpat" in line})
    has = {}
    if library:
        other = ctypes.CDLL(library)
        has = {name: hasattr(other, name) for name in sys.argv[3:]}
    print(json.dumps({
        "version": tagwire.EXPAT_VERSION, "linkage": tagwire.expat_linkage,
        "missing": list(tagwire.expat_missing),
        "methods": [m for m in dir(tagwire.XMLParserType) if m.startswith("Set")],
        "deferral": p.GetReparseDeferralEnabled(), "error44": tagwire.ErrorString(44),
        "capsule": {"deferral": fields[0] is not None, "salt16": fields[1] is not None},
        "seen": seen, "refusal": refusal, "mapped": mapped, "has": has,
    }))
""")


def probe(how, library="", env_extra=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(tagwire.__file__)
    env.update(env_extra or {})
    if how == "preload":
        # After whatever is preloaded already (a sanitizer's runtime must stay first).
        env["LD_PRELOAD"] = " ".join([p for p in [env.get("LD_PRELOAD")] if p] + [library])
    done = subprocess.run([sys.executable, "-c", PROBE, how, library, *OPTIONAL], env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_linkage_is_what_the_process_shows():
    assert tagwire.expat_linkage in ("bundled", "system")
    assert set(tagwire.expat_missing) <= set(OPTIONAL)
    assert isinstance(tagwire.expat_missing, tuple)
    if BUNDLED:
        # Nothing beside what the interpreter maps of its own.
        assert tuple(mapped_expat()) in ((), interpreter_expat())
        # The source it came from names the release the library reports, and tagwire's
        # patch to it.
        assert tagwire.EXPAT_VERSION.split("_")[1] in tagwire.expat_origin
        assert tagwire.expat_origin.endswith(", with tagwire's patch expat-positions")
    else:
        assert len(mapped_expat()) == 1
        assert tagwire.expat_origin is None
    # A method for each protection setting exactly where its entry point is in use.
    for name in PROTECTION_METHODS:
        assert hasattr(tagwire.XMLParserType, name) == ("XML_" + name not in tagwire.expat_missing)


def other_expat(name):
    """A path to another Expat library the loader finds by name, or a skip."""
    import ctypes

    for folder in os.environ.get("LD_LIBRARY_PATH", "").split(":") + [
            "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"]:
        path = os.path.join(folder, name)
        if folder and os.path.isfile(path) and os.path.getsize(path) > 0:
            try:
                ctypes.CDLL(path)
            except OSError:
                continue
            return path
    pytest.skip("no loadable %s to load beside tagwire" % name)


@pytest.mark.skipif(not BUNDLED, reason="tagwire uses the system's Expat")
@pytest.mark.parametrize("how, name", [
    ("global", "libexpat.so.1"),
    ("preload", "libexpat.so.1"),
    ("preload", "libexpatw.so.1"),
])
def test_bundled_expat_ignores_another_loaded(how, name):
    library = other_expat(name)
    seen = probe(how, library)
    # The other library is there, and the module goes on with its own.
    assert any(os.path.basename(path).startswith(name.split(".")[0]) for path in seen["mapped"])
    assert seen["version"] == tagwire.EXPAT_VERSION
    assert seen["missing"] == list(tagwire.expat_missing) == []
    assert seen["deferral"] is True and isinstance(seen["error44"], str)
    assert seen["capsule"] == {"deferral": True, "salt16": True}
    assert seen["seen"] == ["a", "b"]
    assert seen["refusal"] is None
    assert set(PROTECTION_METHODS) <= set(seen["methods"])


def older_expat():
    folder = os.environ.get("TAGWIRE_TEST_OTHER_EXPAT")
    path = folder and os.path.join(folder, "libexpat.so.1")
    if not path or not os.path.isfile(path):
        pytest.skip("TAGWIRE_TEST_OTHER_EXPAT (set by scripts/test) names no older libexpat.so.1")
    return folder, path


@pytest.mark.skipif(BUNDLED, reason="the bundled Expat is the one the build found")
def test_system_linkage_imports_with_an_older_expat():
    folder, path = older_expat()
    if interpreter_expat():
        pytest.skip("the interpreter links %s itself: no older Expat loads under it"
                    % ", ".join(interpreter_expat()))
    seen = probe("none", path, {"LD_LIBRARY_PATH": folder})
    assert seen["mapped"] == [os.path.realpath(path)] or seen["mapped"] == [path]
    # Without what the loaded library lacks, and without what the build lacked.
    lacking = {name for name, there in seen["has"].items() if not there}
    assert set(seen["missing"]) == lacking | set(tagwire.expat_missing)
    for name in PROTECTION_METHODS:
        assert (name in seen["methods"]) == ("XML_" + name not in seen["missing"])
    assert seen["capsule"] == {
        "deferral": "XML_SetReparseDeferralEnabled" not in seen["missing"],
        "salt16": "XML_SetHashSalt16Bytes" not in seen["missing"],
    }
    assert seen["deferral"] is ("XML_SetReparseDeferralEnabled" not in seen["missing"])
    assert seen["seen"] == ["a", "b"]
    if "XML_SetAllocTrackerMaximumAmplification" in seen["missing"]:
        assert seen["refusal"] == (
            "the linked Expat has no allocation tracker amplification factor "
            "(%s lacks XML_SetAllocTrackerMaximumAmplification)" % seen["version"])
    else:
        assert seen["refusal"] is None


@pytest.mark.skipif(not INSTALLED_WHEEL, reason="the suite runs against a checkout's build")
def test_wheel_runs_without_the_systems_expat():
    # scripts/wheel hides the system's libexpat from the loader where it can.
    if not os.environ.get("TAGWIRE_TEST_SYSTEM_EXPAT_HIDDEN"):
        pytest.skip("the system's libexpat was not hidden (scripts/wheel hides it as root, "
                    "under an interpreter that does not link it itself)")
    import ctypes

    with pytest.raises(OSError):
        ctypes.CDLL("/lib/x86_64-linux-gnu/libexpat.so.1")
