"""ParserCreate: its argument table, a new parser's state, the intern dictionary, docstrings and
the parser type itself."""

import collections
import gc
import os
import shutil
import subprocess
import sys
import types

import pytest

import tagwire

from conftest import HANDLER_NAMES, Recorder, expat_has

SEPARATOR_MESSAGE = "namespace_separator must be at most one character, omitted, or None"


class Text(str):
    pass


class Dict(dict):
    pass


# (positional arguments, keyword arguments, exception type or None, exact message)
CREATE_CASES = {
    "no arguments": ((), {}, None, None),
    "all None by position": ((None, None, None), {}, None, None),
    "all None by keyword": ((), dict(encoding=None, namespace_separator=None, intern=None), None, None),
    "three by position": (("utf-8", "!", {}), {}, None, None),
    "three by keyword": ((), dict(encoding="utf-8", namespace_separator="!", intern={}), None, None),
    "str subclass": ((Text("utf-8"), Text(":")), {}, None, None),
    "empty separator": ((), dict(namespace_separator=""), None, None),
    "unknown encoding name": ((), dict(encoding="x-no-such-codec"), None, None),
    "dict subclass intern": ((), dict(intern=collections.OrderedDict()), None, None),
    # The interpreter's own keyword unpacker.
    "four positional": (("utf-8", None, None, None), {}, TypeError,
                        "ParserCreate() takes at most 3 arguments (4 given)"),
    "four in all": ((None, None, {}), dict(intern={}), TypeError,
                    "ParserCreate() takes at most 3 arguments (4 given)"),
    "unknown keyword": ((), dict(encoding=None, bogus=1), TypeError,
                        "'bogus' is an invalid keyword argument for ParserCreate()"),
    "doubled argument": (("utf-8",), dict(encoding="utf-8"), TypeError,
                         "argument for ParserCreate() given by name ('encoding') and position (1)"),
    # encoding and namespace_separator.
    "bytes encoding": ((), dict(encoding=b"utf-8"), TypeError,
                       "ParserCreate() argument 'encoding' must be str or None, not bytes"),
    "int separator": ((), dict(namespace_separator=1), TypeError,
                      "ParserCreate() argument 'namespace_separator' must be str or None, not int"),
    "bytes separator": ((None, b"!"), {}, TypeError,
                        "ParserCreate() argument 'namespace_separator' must be str or None, not bytes"),
    "NUL in encoding": ((), dict(encoding="utf-8\0"), ValueError, "embedded null character"),
    "NUL separator": ((), dict(namespace_separator="\0"), ValueError, "embedded null character"),
    "surrogate encoding": ((), dict(encoding="\udc80"), UnicodeEncodeError,
                           "'utf-8' codec can't encode character '\\udc80' in position 0: "
                           "surrogates not allowed"),
    "surrogate separator": ((), dict(namespace_separator="\ud800"), UnicodeEncodeError,
                            "'utf-8' codec can't encode character '\\ud800' in position 0: "
                            "surrogates not allowed"),
    "two-character separator": ((), dict(namespace_separator="ab"), ValueError, SEPARATOR_MESSAGE),
    "two-byte separator": ((), dict(namespace_separator="\xe9"), ValueError, SEPARATOR_MESSAGE),
    "four-byte separator": ((), dict(namespace_separator="\U0001f600"), ValueError, SEPARATOR_MESSAGE),
    # intern.
    "list intern": ((), dict(intern=[]), TypeError, "intern must be a dictionary"),
    "int intern by position": ((None, None, 0), {}, TypeError, "intern must be a dictionary"),
    "mapping proxy intern": ((), dict(intern=types.MappingProxyType({})), TypeError,
                             "intern must be a dictionary"),
    # Order of the checks: encoding, then separator, then intern.
    "bad separator before bad intern": ((), dict(namespace_separator="ab", intern=5), ValueError,
                                        SEPARATOR_MESSAGE),
    "bad encoding before bad separator": ((), dict(encoding=1, namespace_separator="ab"), TypeError,
                                          "ParserCreate() argument 'encoding' must be str or None, "
                                          "not int"),
    "NUL encoding before bad intern": ((), dict(encoding="\0", intern=[]), ValueError,
                                       "embedded null character"),
}


@pytest.mark.parametrize("args, kwargs, exc, message", CREATE_CASES.values(), ids=CREATE_CASES)
def test_create_arguments(args, kwargs, exc, message):
    if exc is None:
        assert type(tagwire.ParserCreate(*args, **kwargs)) is tagwire.XMLParserType
        return
    with pytest.raises(exc) as info:
        tagwire.ParserCreate(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


D = object()  # stands for the caller's dictionary in the table below

FAILING_WITH_DICT = {
    "bad encoding": ((1, None, D), {}),
    "bad separator": ((None, "ab", D), {}),
    "NUL": (("\0",), dict(intern=D)),
    "unknown keyword": ((), dict(intern=D, bogus=1)),
    "four positional": ((None, None, D, None), {}),
    "doubled argument": ((None,), dict(encoding=None, intern=D)),
}


@pytest.mark.parametrize("args, kwargs", FAILING_WITH_DICT.values(), ids=FAILING_WITH_DICT)
def test_failed_create_leaves_caller_dict(args, kwargs):
    d = {}
    before = sys.getrefcount(d)
    args = tuple(d if a is D else a for a in args)
    kwargs = {k: d if v is D else v for k, v in kwargs.items()}
    with pytest.raises((TypeError, ValueError)):
        tagwire.ParserCreate(*args, **kwargs)
    del args, kwargs
    assert sys.getrefcount(d) == before


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), dict(namespace_separator="!")),
        ((None, "!"), {}),
        (("utf-8", "!", {}), {}),
        ((), dict(encoding="utf-8", namespace_separator="!", intern={})),
    ],
    ids=["keyword", "position", "three by position", "three by keyword"],
)
def test_separator_turns_on_namespaces(args, kwargs):
    p = tagwire.ParserCreate(*args, **kwargs)
    rec = Recorder(p, ["StartElementHandler"])
    p.Parse(b'<x:a xmlns:x="urn:u"/>', True)
    assert rec.calls == [("StartElement", ("urn:u!a", {}))]


def test_empty_separator_turns_on_namespaces():
    p = tagwire.ParserCreate(namespace_separator="")
    rec = Recorder(p, ["StartElementHandler"])
    p.Parse(b'<x:a xmlns:x="urn:u"/>', True)
    assert rec.calls == [("StartElement", ("urn:ua", {}))]


def test_no_separator_leaves_names_alone():
    p = tagwire.ParserCreate()
    rec = Recorder(p, ["StartElementHandler"])
    p.Parse(b'<x:a xmlns:x="urn:u"/>', True)
    assert rec.calls == [("StartElement", ("x:a", {"xmlns:x": "urn:u"}))]


def test_forced_encoding_overrides_declaration():
    p = tagwire.ParserCreate("iso-8859-1")
    rec = Recorder(p, ["CharacterDataHandler"])
    p.Parse(b'<?xml version="1.0" encoding="utf-8"?><a>\xe9</a>', True)
    assert rec.merged() == [("CharacterData", ("\xe9",))]


# ---------------------------------------------------------------------------------------------
# A new parser


def reparse_deferral_expected():
    """What GetReparseDeferralEnabled() of a new parser reads: true exactly when the build has
    XML_SetReparseDeferralEnabled (distributions backport it without raising the version)."""
    return expat_has("XML_SetReparseDeferralEnabled")


def test_new_parser_defaults():
    p = tagwire.ParserCreate()
    state = {
        name: getattr(p, name)
        for name in ("buffer_text", "buffer_size", "buffer_used", "ordered_attributes",
                     "specified_attributes", "namespace_prefixes")
    }
    assert state == {
        "buffer_text": False,
        "buffer_size": 8192,
        "buffer_used": 0,
        "ordered_attributes": False,
        "specified_attributes": False,
        "namespace_prefixes": False,
    }
    assert {k: type(v) for k, v in state.items()} == {
        k: int if k in ("buffer_size", "buffer_used") else bool for k in state
    }
    assert {name: getattr(p, name) for name in HANDLER_NAMES} == dict.fromkeys(HANDLER_NAMES)
    assert p.GetReparseDeferralEnabled() is reparse_deferral_expected()


# ---------------------------------------------------------------------------------------------
# The intern dictionary


def test_default_intern_is_new_and_owned_by_the_parser():
    p, q = tagwire.ParserCreate(), tagwire.ParserCreate()
    assert type(p.intern) is dict and p.intern == {}
    assert p.intern is not q.intern
    # The parser's reference is the only one: creation dropped its own. (Counted outside the
    # assert: pytest's rewriting would hold the attribute's value in a temporary.)
    refs = sys.getrefcount(p.intern)
    assert refs == 2


def test_intern_none():
    assert tagwire.ParserCreate(intern=None).intern is None
    assert tagwire.ParserCreate(None, None, None).intern is None


@pytest.mark.parametrize("make", [dict, Dict, collections.OrderedDict], ids=["dict", "subclass", "OrderedDict"])
def test_caller_dict_is_shared(make):
    d = make()
    before = sys.getrefcount(d)
    p = tagwire.ParserCreate(intern=d)
    q = tagwire.ParserCreate(None, None, d)
    assert p.intern is d and q.intern is d
    assert sys.getrefcount(d) == before + 2
    Recorder(p, ["StartElementHandler"])
    p.Parse(b"<root/>", True)
    del p, q
    gc.collect()
    assert sys.getrefcount(d) == before
    assert d == {"root": "root"}


def test_default_intern_outlives_parser():
    p = tagwire.ParserCreate()
    d = p.intern
    Recorder(p, ["StartElementHandler"])
    p.Parse(b"<root><leaf/></root>", True)
    del p
    gc.collect()  # the recorder and the parser refer to each other
    # Held by the local name alone, as a dict made here is (3.14 counts a local's reference
    # one lower).
    alone = {}
    assert sys.getrefcount(d) == sys.getrefcount(alone)
    assert d == {"root": "root", "leaf": "leaf"}


def test_allocation_failures_in_create():
    testcapi = pytest.importorskip("_testcapi")
    d = {}
    before = sys.getrefcount(d)
    outcomes = set()
    successes_in_a_row = 0
    step = 0
    while successes_in_a_row < 20:
        # Fail exactly one allocation, the step-th after this point.
        testcapi.set_nomemory(step, step + 1)
        try:
            p = tagwire.ParserCreate(None, None, d)
        except MemoryError:
            outcome = "MemoryError"
        except RuntimeError as e:
            outcome = str(e)
        else:
            outcome = "ok"
        finally:
            testcapi.remove_mem_hooks()
        outcomes.add(outcome)
        if outcome == "ok":
            assert type(p) is tagwire.XMLParserType and p.intern is d
            del p
            successes_in_a_row += 1
        else:
            successes_in_a_row = 0
        assert sys.getrefcount(d) == before, (step, outcome)
        step += 1
    assert outcomes <= {"ok", "MemoryError", "XML_ParserCreate failed"}
    assert "MemoryError" in outcomes


# ---------------------------------------------------------------------------------------------
# Docstrings and the type


DOCS = {
    "ParserCreate": (tagwire,
                     "ParserCreate($module, /, encoding=None, namespace_separator=None,\n"
                     "             intern=<unrepresentable>)\n--\n\n"
                     "Return a new XML parser object."),
    "ErrorString": (tagwire,
                    "ErrorString($module, code, /)\n--\n\nReturns string error for given number."),
    "Parse": (tagwire.XMLParserType,
              "Parse($self, data, isfinal=False, /)\n--\n\n"
              "Parse XML data.\n\n`isfinal' should be true at end of input."),
    "ParseFile": (tagwire.XMLParserType,
                  "ParseFile($self, file, /)\n--\n\nParse XML data from file-like object."),
    "SetBase": (tagwire.XMLParserType,
                "SetBase($self, base, /)\n--\n\nSet the base URL for the parser."),
    "GetBase": (tagwire.XMLParserType,
                "GetBase($self, /)\n--\n\nReturn base URL string for the parser."),
    "GetInputContext": (tagwire.XMLParserType,
                        "GetInputContext($self, /)\n--\n\n"
                        "Return the untranslated text of the input that caused the current event.\n\n"
                        "If the event was generated by a large amount of text (such as a start tag\n"
                        "for an element with many attributes), not all of the text may be available."),
    "ExternalEntityParserCreate": (tagwire.XMLParserType,
                                   "ExternalEntityParserCreate($self, context, encoding=<unrepresentable>,\n"
                                   "                           /)\n--\n\n"
                                   "Create a parser for parsing an external entity based on the "
                                   "information passed to the ExternalEntityRefHandler."),
    "SetParamEntityParsing": (tagwire.XMLParserType,
                              "SetParamEntityParsing($self, flag, /)\n--\n\n"
                              "Controls parsing of parameter entities (including the external DTD subset).\n\n"
                              "Possible flag values are XML_PARAM_ENTITY_PARSING_NEVER,\n"
                              "XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE and\n"
                              "XML_PARAM_ENTITY_PARSING_ALWAYS. Returns true if setting the flag\n"
                              "was successful."),
    "UseForeignDTD": (tagwire.XMLParserType,
                      "UseForeignDTD($self, flag=True, /)\n--\n\n"
                      "Allows the application to provide an artificial external subset if one is "
                      "not specified as part of the document instance.\n\n"
                      "This readily allows the use of a 'default' document type controlled by the\n"
                      "application, while still getting the advantage of providing document type\n"
                      "information to the parser. 'flag' defaults to True if not provided."),
    "SetReparseDeferralEnabled": (tagwire.XMLParserType,
                                  "SetReparseDeferralEnabled($self, enabled, /)\n--\n\n"
                                  "Enable/Disable reparse deferral; enabled by default with Expat >=2.6.0."),
    "GetReparseDeferralEnabled": (tagwire.XMLParserType,
                                  "GetReparseDeferralEnabled($self, /)\n--\n\n"
                                  "Retrieve reparse deferral enabled status; always returns false "
                                  "with Expat <2.6.0."),
}

_PROTECTION_TAIL = ("\n\nIt applies to the input fed from then on. Returns None. Expat's defaults are\n"
                    "listed in tagwire.features. A sub-parser shares the limits of the parser it was\n"
                    "created from and refuses the setting with RuntimeError.")
_PROTECTION_DOCS = {
    "SetBillionLaughsAttackProtectionMaximumAmplification":
        "SetBillionLaughsAttackProtectionMaximumAmplification($self, max_factor, /)\n--\n\n"
        "Sets the maximum amplification factor tolerated for entity expansion.\n\n"
        "The factor is the bytes Expat processes (the document, entity replacement\n"
        "text and external entities) divided by the bytes of the document. Past the\n"
        "activation threshold, a larger factor stops parsing with\n"
        "XML_ERROR_AMPLIFICATION_LIMIT_BREACH. max_factor is a real number of at\n"
        "least 1.0.",
    "SetBillionLaughsAttackProtectionActivationThreshold":
        "SetBillionLaughsAttackProtectionActivationThreshold($self, threshold, /)\n--\n\n"
        "Sets the number of bytes from which the entity expansion limit applies.\n\n"
        "Until Expat has processed this many bytes, any amplification is tolerated.\n"
        "threshold is an integer from 0 to 2**64-1.",
    "SetAllocTrackerMaximumAmplification":
        "SetAllocTrackerMaximumAmplification($self, max_factor, /)\n--\n\n"
        "Sets the maximum amplification factor tolerated for memory allocation.\n\n"
        "The factor is the bytes Expat holds allocated divided by the bytes of the\n"
        "document. Past the activation threshold, an allocation that would raise it\n"
        "above max_factor fails, which stops parsing with XML_ERROR_NO_MEMORY.\n"
        "max_factor is a real number of at least 1.0.",
    "SetAllocTrackerActivationThreshold":
        "SetAllocTrackerActivationThreshold($self, threshold, /)\n--\n\n"
        "Sets the number of allocated bytes from which the allocation limit applies.\n\n"
        "Until Expat holds this many bytes, any allocation is tolerated. threshold is\n"
        "an integer from 0 to 2**64-1.",
}
# The protection settings follow the other methods, each where the linked Expat has it.
DOCS.update(
    (name, (tagwire.XMLParserType, doc + _PROTECTION_TAIL))
    for name, doc in _PROTECTION_DOCS.items()
    if hasattr(tagwire.XMLParserType, name)
)


@pytest.mark.parametrize("name, owner, full", [(k,) + v for k, v in DOCS.items()], ids=DOCS)
def test_docstring_and_signature(name, owner, full):
    obj = getattr(owner, name)
    assert obj.__name__ == name
    assert full.startswith(name + "(")
    signature, doc = full[len(name):].split("\n--\n\n", 1)
    assert obj.__text_signature__ == signature
    assert obj.__doc__ == doc


def test_type_namespace_order():
    methods = [name for name in DOCS if name not in ("ParserCreate", "ErrorString")]
    attributes = ["ErrorCode", "ErrorLineNumber", "ErrorColumnNumber", "ErrorByteIndex",
                  "CurrentLineNumber", "CurrentColumnNumber", "CurrentByteIndex",
                  "buffer_size", "buffer_text", "buffer_used",
                  "namespace_prefixes", "ordered_attributes", "specified_attributes"]
    names = [name for name in vars(tagwire.XMLParserType) if not name.startswith("__")]
    assert names == methods + ["intern"] + attributes + list(HANDLER_NAMES)


def test_type_identity():
    t = tagwire.XMLParserType
    assert t.__name__ == "xmlparser"
    assert t.__qualname__ == "xmlparser"
    assert t.__module__ == "tagwire"
    assert t.__doc__ == "XML parser"


def test_type_cannot_be_subclassed():
    with pytest.raises(TypeError) as info:
        type("Sub", (tagwire.XMLParserType,), {})
    assert str(info.value) == "type 'tagwire.xmlparser' is not an acceptable base type"


@pytest.mark.parametrize("args", [(), ("utf-8",)], ids=["no arguments", "with argument"])
def test_type_does_not_create_parsers(args):
    with pytest.raises(TypeError) as info:
        tagwire.XMLParserType(*args)
    assert str(info.value) == "cannot create 'tagwire.xmlparser' instances"


def test_parser_has_no_instance_dict_or_weakrefs():
    import weakref

    p = tagwire.ParserCreate()
    with pytest.raises(AttributeError):
        p.not_an_attribute = 1
    with pytest.raises(TypeError):
        weakref.ref(p)


SALTED = """
import sys, tagwire
for _ in range(int(sys.argv[1])):
    tagwire.ParserCreate(namespace_separator=" ").Parse(b"<d a='1'><e/></d>", True)
"""


def test_parsers_are_salted_with_the_interpreters_secret(tmp_path):
    # Expat draws a salt from the system (getrandom) for each parser left unsalted; salted
    # with the interpreter's secret, by either of Expat's calls, none draws one.
    if shutil.which("strace") is None:
        pytest.skip("no strace on PATH")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(tagwire.__file__))
    env.pop("PYTHONHASHSEED", None)  # 0 would leave the interpreter no secret to share
    drawn = []
    for count in (0, 50):
        log = tmp_path / ("strace-%d" % count)
        done = subprocess.run(["strace", "-f", "-e", "trace=getrandom", "-o", str(log),
                               sys.executable, "-c", SALTED, str(count)],
                              env=env, capture_output=True, text=True)
        if done.returncode != 0 and not log.exists():
            pytest.skip("strace cannot trace here: " + done.stderr.strip())
        assert done.returncode == 0, done.stderr
        drawn.append(log.read_text().count("getrandom("))
    assert drawn[1] == drawn[0]
