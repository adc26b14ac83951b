"""The module object: attributes and their order, the exception class, the constant submodules,
a second initialisation in one process, and the symbols the shared object exports."""

import ctypes
import json
import os
import shutil
import subprocess
import sys
import textwrap
import types

import pytest

import tagwire
from tagwire import errors, model

from conftest import FREE_THREADED, HANDLER_NAMES, LATER_ERROR_NAMES, billion_laughs

# Entries every new module object starts with, before anything the module binds itself.
HOST_ENTRIES = ["__name__", "__doc__", "__package__", "__loader__", "__spec__"]

MODULE_ATTRIBUTES = [
    "ParserCreate",
    "ErrorString",
    "iterparse",
    "records",
    "to_dict",
    "error",
    "ExpatError",
    "RefusedError",
    "XMLParserType",
    "EventParser",
    "EXPAT_VERSION",
    "version_info",
    "native_encoding",
    "errors",
    "model",
    "features",
    "XML_PARAM_ENTITY_PARSING_NEVER",
    "XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE",
    "XML_PARAM_ENTITY_PARSING_ALWAYS",
    "expat_CAPI",
    "expat_linkage",
    "expat_origin",
    "expat_missing",
]

# Codes 1..37, in code order.
ERROR_NAMES = [
    "XML_ERROR_NO_MEMORY",
    "XML_ERROR_SYNTAX",
    "XML_ERROR_NO_ELEMENTS",
    "XML_ERROR_INVALID_TOKEN",
    "XML_ERROR_UNCLOSED_TOKEN",
    "XML_ERROR_PARTIAL_CHAR",
    "XML_ERROR_TAG_MISMATCH",
    "XML_ERROR_DUPLICATE_ATTRIBUTE",
    "XML_ERROR_JUNK_AFTER_DOC_ELEMENT",
    "XML_ERROR_PARAM_ENTITY_REF",
    "XML_ERROR_UNDEFINED_ENTITY",
    "XML_ERROR_RECURSIVE_ENTITY_REF",
    "XML_ERROR_ASYNC_ENTITY",
    "XML_ERROR_BAD_CHAR_REF",
    "XML_ERROR_BINARY_ENTITY_REF",
    "XML_ERROR_ATTRIBUTE_EXTERNAL_ENTITY_REF",
    "XML_ERROR_MISPLACED_XML_PI",
    "XML_ERROR_UNKNOWN_ENCODING",
    "XML_ERROR_INCORRECT_ENCODING",
    "XML_ERROR_UNCLOSED_CDATA_SECTION",
    "XML_ERROR_EXTERNAL_ENTITY_HANDLING",
    "XML_ERROR_NOT_STANDALONE",
    "XML_ERROR_UNEXPECTED_STATE",
    "XML_ERROR_ENTITY_DECLARED_IN_PE",
    "XML_ERROR_FEATURE_REQUIRES_XML_DTD",
    "XML_ERROR_CANT_CHANGE_FEATURE_ONCE_PARSING",
    "XML_ERROR_UNBOUND_PREFIX",
    "XML_ERROR_UNDECLARING_PREFIX",
    "XML_ERROR_INCOMPLETE_PE",
    "XML_ERROR_XML_DECL",
    "XML_ERROR_TEXT_DECL",
    "XML_ERROR_PUBLICID",
    "XML_ERROR_SUSPENDED",
    "XML_ERROR_NOT_SUSPENDED",
    "XML_ERROR_ABORTED",
    "XML_ERROR_FINISHED",
    "XML_ERROR_SUSPEND_PE",
]

MODEL_CONSTANTS = [
    ("XML_CTYPE_EMPTY", 1),
    ("XML_CTYPE_ANY", 2),
    ("XML_CTYPE_MIXED", 3),
    ("XML_CTYPE_NAME", 4),
    ("XML_CTYPE_CHOICE", 5),
    ("XML_CTYPE_SEQ", 6),
    ("XML_CQUANT_NONE", 0),
    ("XML_CQUANT_OPT", 1),
    ("XML_CQUANT_REP", 2),
    ("XML_CQUANT_PLUS", 3),
]


def public_names(module):
    return [name for name in vars(module) if not name.startswith("__")]


def known_codes():
    """Every code the errors submodule should name, with its name, in code order."""
    names = dict(enumerate(ERROR_NAMES, start=1))
    names.update((code, name) for code, name in LATER_ERROR_NAMES.items()
                 if tagwire.ErrorString(code) is not None)
    return names


class _Version(ctypes.Structure):
    _fields_ = [("major", ctypes.c_int), ("minor", ctypes.c_int), ("micro", ctypes.c_int)]


class _Feature(ctypes.Structure):
    _fields_ = [("feature", ctypes.c_int), ("name", ctypes.c_char_p), ("value", ctypes.c_long)]


# ---------------------------------------------------------------------------------------------
# The main module


def test_namespace_order():
    names = list(vars(tagwire))
    assert names[: len(HOST_ENTRIES)] == HOST_ENTRIES
    assert public_names(tagwire) == MODULE_ATTRIBUTES
    # Whatever the import machinery adds afterwards (__file__) comes after the module's own.
    tail = names[names.index(MODULE_ATTRIBUTES[-1]) + 1 :]
    assert all(name.startswith("__") for name in tail)


def test_module_doc_and_plain_constants():
    assert tagwire.__doc__ == "Python wrapper for Expat parser."
    assert tagwire.native_encoding == "UTF-8"
    assert [
        tagwire.XML_PARAM_ENTITY_PARSING_NEVER,
        tagwire.XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE,
        tagwire.XML_PARAM_ENTITY_PARSING_ALWAYS,
    ] == [0, 1, 2]
    assert type(tagwire.XML_PARAM_ENTITY_PARSING_ALWAYS) is int


def test_exception_class():
    cls = tagwire.ExpatError
    assert tagwire.error is cls
    assert cls.__name__ == "ExpatError"
    assert cls.__qualname__ == "ExpatError"
    assert cls.__module__ == "tagwire"
    assert cls.__bases__ == (Exception,)


def test_parser_type_is_exported():
    assert type(tagwire.ParserCreate()) is tagwire.XMLParserType
    assert tagwire.XMLParserType.__name__ == "xmlparser"
    assert tagwire.XMLParserType.__module__ == "tagwire"


def test_version_matches_linked_expat(libexpat):
    libexpat.XML_ExpatVersionInfo.restype = _Version
    libexpat.XML_ExpatVersion.restype = ctypes.c_char_p
    info = libexpat.XML_ExpatVersionInfo()
    assert tagwire.version_info == (info.major, info.minor, info.micro)
    assert all(type(n) is int for n in tagwire.version_info)
    assert tagwire.EXPAT_VERSION == libexpat.XML_ExpatVersion().decode()
    assert tagwire.EXPAT_VERSION == "expat_%d.%d.%d" % tagwire.version_info


def test_features_match_linked_expat(libexpat):
    libexpat.XML_GetFeatureList.restype = ctypes.POINTER(_Feature)
    entries = libexpat.XML_GetFeatureList()
    expected = []
    while entries[len(expected)].feature != 0:
        entry = entries[len(expected)]
        expected.append((entry.name.decode(), ctypes.c_int(entry.value).value))
    assert type(tagwire.features) is list
    assert tagwire.features == expected
    assert all(type(name) is str and type(value) is int for name, value in tagwire.features)
    # The build asks for UTF-8 text and DTD support; check the list says so.
    features = dict(tagwire.features)
    assert features["sizeof(XML_Char)"] == 1
    assert "XML_DTD" in features and "XML_NS" in features


@pytest.mark.parametrize("name", ["errors", "model"])
def test_submodules_registered(name):
    sub = getattr(tagwire, name)
    assert type(sub) is types.ModuleType
    assert sub.__name__ == "tagwire." + name
    assert sys.modules["tagwire." + name] is sub


# ---------------------------------------------------------------------------------------------
# tagwire.errors


def test_errors_namespace_order():
    names = list(vars(errors))
    assert names[: len(HOST_ENTRIES)] == HOST_ENTRIES
    assert public_names(errors) == list(known_codes().values()) + ["codes", "messages"]
    assert errors.__doc__ == "Constants used to describe error conditions."


def test_error_constants_agree_with_expat(libexpat):
    libexpat.XML_ErrorString.restype = ctypes.c_char_p
    libexpat.XML_ErrorString.argtypes = [ctypes.c_int]
    for code, name in known_codes().items():
        text = libexpat.XML_ErrorString(code).decode()
        assert getattr(errors, name) == text, name
        assert errors.messages[code] == text, name
        assert tagwire.ErrorString(code) == text, name


def test_error_dictionaries():
    names = known_codes()
    assert list(errors.messages) == list(names)
    assert all(type(code) is int for code in errors.messages)
    assert 0 not in errors.messages
    # Built in code order: with a shared text the later code wins but the first position stays.
    expected = {}
    for code in names:
        expected[tagwire.ErrorString(code)] = code
    assert list(errors.codes.items()) == list(expected.items())
    assert errors.codes[errors.XML_ERROR_SYNTAX] == 2
    assert errors.messages[2] == errors.XML_ERROR_SYNTAX


def test_later_codes_are_named_when_expat_knows_them():
    # Expat 2.4 and later raise code 43 for every entity-amplification attack: the module's own
    # error must be describable through the submodule.
    if tagwire.ErrorString(43) is None:
        pytest.skip("linked Expat has no text for XML_ERROR_AMPLIFICATION_LIMIT_BREACH")
    assert errors.XML_ERROR_AMPLIFICATION_LIMIT_BREACH == tagwire.ErrorString(43)
    assert errors.codes[errors.XML_ERROR_AMPLIFICATION_LIMIT_BREACH] == 43
    with pytest.raises(tagwire.ExpatError) as info:
        tagwire.ParserCreate().Parse(billion_laughs(), True)
    assert info.value.code == 43
    assert errors.messages[info.value.code] == errors.XML_ERROR_AMPLIFICATION_LIMIT_BREACH


# ---------------------------------------------------------------------------------------------
# tagwire.model


def test_model_constants():
    assert model.__doc__ == "Constants used to interpret content model information."
    assert public_names(model) == [name for name, _ in MODEL_CONSTANTS]
    assert [(name, getattr(model, name)) for name, _ in MODEL_CONSTANTS] == MODEL_CONSTANTS
    assert all(type(getattr(model, name)) is int for name, _ in MODEL_CONSTANTS)


# ---------------------------------------------------------------------------------------------
# Whole-process checks


def run_script(source, unset=()):
    """Run `source` in a fresh interpreter that imports this same tagwire, without the
    environment variables named in unset; return its JSON output."""
    env = {key: value for key, value in os.environ.items() if key not in unset}
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(tagwire.__file__)] + [p for p in [env.get("PYTHONPATH")] if p]
    )
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


SECOND_INIT = """
    import ctypes, json, sys
    import tagwire as first

    HANDLER_NAMES = %r
    descriptors = {name: first.XMLParserType.__dict__[name] for name in HANDLER_NAMES}
    old_errors, old_model = first.errors, first.model

    def capsule_pointer(module):
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype = ctypes.c_void_p
        get.argtypes = [ctypes.py_object, ctypes.c_char_p]
        return get(module.expat_CAPI, b"tagwire.expat_CAPI")

    init = ctypes.PyDLL(first.__file__).PyInit_tagwire
    init.restype = ctypes.py_object
    second = init()

    try:
        second.ParserCreate().Parse(b"<a>", True)
        raised = None
    except Exception as e:
        raised = type(e) is first.ExpatError and e.code

    names = lambda m: [n for n in vars(m) if not n.startswith("__")]
    print(json.dumps({
        "new module": second is not first,
        "same names": names(second) == names(first),
        "same ExpatError": second.ExpatError is first.ExpatError and second.error is first.error,
        "same type": second.XMLParserType is first.XMLParserType,
        "parser type": type(second.ParserCreate()) is first.XMLParserType,
        "descriptors kept": all(first.XMLParserType.__dict__[n] is d for n, d in descriptors.items()),
        "new errors": second.errors is not old_errors and sys.modules["tagwire.errors"] is second.errors,
        "new model": second.model is not old_model and sys.modules["tagwire.model"] is second.model,
        "new dicts": second.errors.codes is not old_errors.codes
                     and second.errors.messages is not old_errors.messages,
        "same dict contents": second.errors.codes == old_errors.codes
                              and second.errors.messages == old_errors.messages,
        "new features": second.features is not first.features and second.features == first.features,
        "same capsule pointer": capsule_pointer(second) == capsule_pointer(first),
        "first still works": type(first.ParserCreate()) is first.XMLParserType,
        "error from second": raised,
    }))
"""


@pytest.mark.skipif(not FREE_THREADED, reason="an interpreter with a GIL keeps it anyway")
def test_import_leaves_the_gil_off():
    # Importing a module that does not declare itself free of the GIL turns the GIL on, with
    # a RuntimeWarning; nothing may be needed to keep it off (PYTHON_GIL, -X gil).
    facts = run_script("""
        import json, sys, warnings
        warnings.simplefilter("error")
        import tagwire
        print(json.dumps(sys._is_gil_enabled()))
    """, unset=("PYTHON_GIL",))
    assert facts is False


def test_second_initialisation():
    facts = run_script(SECOND_INIT % (HANDLER_NAMES,))
    assert facts == {
        "new module": True,
        "same names": True,
        "same ExpatError": True,
        "same type": True,
        "parser type": True,
        "descriptors kept": True,
        "new errors": True,
        "new model": True,
        "new dicts": True,
        "same dict contents": True,
        "new features": True,
        "same capsule pointer": True,
        "first still works": True,
        "error from second": 3,
    }


# In a subinterpreter that shares the module (as an embedding server makes them), with the
# names and the end events following changes to the intern dictionary as in the main one.
IN_SUBINTERPRETER = """
import tagwire
names = {}
p = tagwire.ParserCreate(intern=names)
got = []
def start(name, attrs):
    got.append(name)
    if len(got) == 2:
        names["item"] = "item-replaced"
p.StartElementHandler = start
p.EndElementHandler = got.append
p.Parse(b"<doc><item/><item/></doc>", True)
stream = tagwire.EventParser(intern=names, reparse_deferral=False)
stream.feed(b"<doc><item>")
list(stream.read_events())
names["item"] = "item-again"
stream.feed(b"</item></doc>")
stream.close()
got += [value for event, value in stream.read_events()]
assert got == ["doc", "item", "item-replaced", "item-replaced", "item-replaced", "doc",
               "item-again", "doc"], got
"""


# A free-threaded CPython loads no module of single-phase initialisation, as tagwire is, into
# a subinterpreter ("does not support loading in subinterpreters").
@pytest.mark.skipif(FREE_THREADED, reason="no subinterpreter loads tagwire on a free-threaded CPython")
def test_names_follow_their_dictionary_in_a_subinterpreter():
    pytest.importorskip("_testcapi")
    status = run_script("import json, _testcapi; print(json.dumps(_testcapi.run_in_subinterp(%r)))"
                        % IN_SUBINTERPRETER)
    assert status == 0

def test_only_entry_point_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", tagwire.__file__], capture_output=True, text=True, check=True
    ).stdout
    # A version script may tag the symbol (PyInit_tagwire@@NODE); the name is what counts.
    symbols = sorted(line.split()[-1].split("@")[0] for line in listing.splitlines() if line.strip())
    assert symbols == ["PyInit_tagwire"]
