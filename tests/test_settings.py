"""Positions and error attributes, the attribute flags, intern, the base URI, the input context,
parameter-entity parsing, the foreign DTD and reparse deferral."""

import io

import pytest

import tagwire
from conftest import Recorder, expat_has, start_delay

XML_ERROR_CANT_CHANGE_FEATURE_ONCE_PARSING = 26

POSITIONS = ("LineNumber", "ColumnNumber", "ByteIndex")
READ_ONLY = ["ErrorCode"] + [f"{kind}{what}" for kind in ("Error", "Current") for what in POSITIONS]


def positions(p, kind="Current"):
    return tuple(getattr(p, kind + what) for what in POSITIONS)


# ---------------------------------------------------------------------------------------------
# Positions and errors


def test_positions_inside_handlers(feed):
    # Columns count characters, byte indexes count UTF-8 bytes: the third line starts with
    # two non-ASCII characters.
    doc = "<r>\n  <a/>\n\u00e9\u20ac <b x='1'/>\n</r>".encode("utf-8")
    p = tagwire.ParserCreate()
    seen = {}

    def start(name, attrs):
        seen[name] = positions(p)
        assert positions(p, "Error") == seen[name]
        assert p.ErrorCode == 0

    p.StartElementHandler = start
    feed(p, doc)
    assert seen == {"r": (1, 0, 0), "a": (2, 2, 6), "b": (3, 3, doc.index(b"<b"))}


def test_fresh_parser():
    p = tagwire.ParserCreate()
    assert p.ErrorCode == 0
    assert positions(p) == positions(p, "Error") == (1, 0, -1)
    assert all(type(getattr(p, name)) is int for name in READ_ONLY)


@pytest.mark.parametrize(
    "doc",
    [b"<r>\n <a></b>", b"<r>\n\n  &undefined;</r>", b"<r a='1' a='2'/>", b"<r/><junk/>", b"\xff\xfe<"],
    ids=["mismatch", "undefined-entity", "duplicate-attribute", "junk", "bad-bytes"],
)
def test_error_attributes_match_the_exception(doc):
    p = tagwire.ParserCreate()
    with pytest.raises(tagwire.ExpatError) as ei:
        p.Parse(doc, True)
    assert p.ErrorCode == ei.value.code != 0
    assert (p.ErrorLineNumber, p.ErrorColumnNumber) == (ei.value.lineno, ei.value.offset)
    assert positions(p, "Error") == positions(p)


@pytest.mark.parametrize("name", READ_ONLY + ["intern"])
def test_read_only_attributes(name):
    p = tagwire.ParserCreate()
    before = getattr(p, name)
    with pytest.raises(AttributeError):
        setattr(p, name, 1)
    with pytest.raises(AttributeError):
        delattr(p, name)
    assert getattr(p, name) is before or getattr(p, name) == before


# ---------------------------------------------------------------------------------------------
# The three attribute flags

FLAGS = ["ordered_attributes", "specified_attributes", "namespace_prefixes"]


class Truthy:
    def __bool__(self):
        return True


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("name", FLAGS)
def test_flags_store_truth_values(name):
    p = tagwire.ParserCreate()
    assert getattr(p, name) is False
    truths = [(5, True), ([], False), ("x", True), (0, False), (Truthy(), True), (None, False)]
    for value, expected in truths:
        setattr(p, name, value)
        assert getattr(p, name) is expected, value


@pytest.mark.parametrize("name", FLAGS)
def test_flag_errors(name):
    p = tagwire.ParserCreate()
    setattr(p, name, True)
    with pytest.raises(RuntimeError, match="^Cannot delete attribute$"):
        delattr(p, name)
    with pytest.raises(ZeroDivisionError):
        setattr(p, name, BadTruth())
    assert getattr(p, name) is True


NS_DOC = b'<p:a xmlns:p="urn:p" xmlns="urn:d" p:x="1" y="2"><b/></p:a>'


@pytest.mark.parametrize(
    "prefixes, outer, x",
    [(False, "urn:p a", "urn:p x"), (True, "urn:p a p", "urn:p x p")],
    ids=["pairs", "triplets"],
)
def test_namespace_prefixes_gives_triplets(feed, prefixes, outer, x):
    p = tagwire.ParserCreate(namespace_separator=" ")
    p.namespace_prefixes = prefixes
    rec = Recorder(p, ["StartElementHandler", "EndElementHandler"])
    feed(p, NS_DOC)
    assert rec.calls == [
        ("StartElement", (outer, {x: "1", "y": "2"})),
        ("StartElement", ("urn:d b", {})),  # no prefix: never a third part
        ("EndElement", ("urn:d b",)),
        ("EndElement", (outer,)),
    ]


def test_namespace_prefixes_switched_back_off():
    p = tagwire.ParserCreate(namespace_separator="|")
    p.namespace_prefixes = True
    p.namespace_prefixes = False
    rec = Recorder(p, ["StartElementHandler"])
    p.Parse(NS_DOC, True)
    assert rec.calls[0] == ("StartElement", ("urn:p|a", {"urn:p|x": "1", "y": "2"}))


# ---------------------------------------------------------------------------------------------
# intern


def test_intern_is_the_dictionary_itself():
    p = tagwire.ParserCreate()
    assert type(p.intern) is dict and p.intern is p.intern
    mine = {}
    assert tagwire.ParserCreate(intern=mine).intern is mine
    assert tagwire.ParserCreate(intern=None).intern is None


# ---------------------------------------------------------------------------------------------
# SetBase and GetBase

EXTERNAL_DOC = b'<!DOCTYPE r [<!ENTITY e SYSTEM "e.xml">]><r>&e;</r>'


@pytest.mark.parametrize("base", ["http://example.com/dir/", "file:///tmp/caf\u00e9/", ""])
def test_base_round_trip_and_reaches_handlers(base):
    p = tagwire.ParserCreate()
    assert p.GetBase() is None
    assert p.SetBase("first") is None
    assert p.GetBase() == "first"
    p.SetBase(base)
    assert p.GetBase() == base
    seen = []
    p.ExternalEntityRefHandler = lambda context, b, system_id, public_id: seen.append(b) or 1
    p.Parse(EXTERNAL_DOC, True)
    assert seen == [base]


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((b"http://x/",), TypeError, r"SetBase\(\) argument must be str, not bytes"),
        ((None,), TypeError, r"SetBase\(\) argument must be str, not None"),
        (("a\0b",), ValueError, r"^embedded null character$"),
        (("\ud800",), UnicodeEncodeError, None),
        ((), TypeError, None),
        (("a", "b"), TypeError, None),
    ],
    ids=["bytes", "None", "nul", "surrogate", "no-args", "two-args"],
)
def test_setbase_refuses(args, exc, message):
    p = tagwire.ParserCreate()
    p.SetBase("kept")
    with pytest.raises(exc, match=message):
        p.SetBase(*args)
    assert p.GetBase() == "kept"


# ---------------------------------------------------------------------------------------------
# GetInputContext


def test_input_context_inside_handlers(feed):
    doc = b"<r>\n<a x='1'>text</a><!-- note --><?pi data?></r>"
    p = tagwire.ParserCreate()
    seen = {}

    def keep(event, *args):
        seen.setdefault(event, p.GetInputContext())

    p.StartElementHandler = lambda name, attrs: keep(name)
    p.CommentHandler = lambda data: keep("comment")
    p.ProcessingInstructionHandler = lambda target, data: keep("pi")
    p.EndElementHandler = lambda name: keep("/" + name)
    feed(p, doc)
    starts = {"r": b"<r>", "a": b"<a x='1'>", "/a": b"</a>", "comment": b"<!-- note -->",
              "pi": b"<?pi data?>"}
    for event, start in starts.items():
        assert type(seen[event]) is bytes
        assert seen[event].startswith(start), (event, seen[event])
    assert p.GetInputContext() is None


def test_input_context_is_the_raw_input():
    p = tagwire.ParserCreate()
    seen = []
    p.StartElementHandler = lambda name, attrs: seen.append(p.GetInputContext())
    doc = b'<?xml version="1.0" encoding="cp1252"?><r a="\x80\xe9"/>'
    p.Parse(doc, True)
    assert seen[0].startswith(b'<r a="\x80\xe9"/>')


def test_input_context_outside_handlers():
    p = tagwire.ParserCreate()
    assert p.GetInputContext() is None
    idle = tagwire.ParserCreate()
    idle.Parse(b"<r>")
    inside = []

    def start(name, attrs):
        inside.append((p.GetInputContext() is not None, idle.GetInputContext()))
        if name == "fail":
            raise KeyError(name)

    p.StartElementHandler = start
    during_read = []

    class Reads(io.BytesIO):
        def read(self, size=-1):
            during_read.append(p.GetInputContext())
            return super().read(size)

    with pytest.raises(KeyError):
        p.ParseFile(Reads(b"<r><fail/></r>"))
    assert inside == [(True, None), (True, None)]  # another parser's handler is not this one's
    assert during_read == [None]
    assert p.GetInputContext() is None  # also after a handler raised
    with pytest.raises(TypeError):
        p.GetInputContext(1)


# ---------------------------------------------------------------------------------------------
# SetParamEntityParsing


class Float(float):
    pass


def external_subset_requested(flag, standalone):
    p = tagwire.ParserCreate()
    result = p.SetParamEntityParsing(flag)
    assert type(result) is int and result == 1
    requests = []
    p.ExternalEntityRefHandler = lambda *args: requests.append(args) or 1
    decl = ' standalone="yes"' if standalone else ""
    p.Parse(f'<?xml version="1.0"{decl}?><!DOCTYPE r SYSTEM "r.dtd"><r/>'.encode(), True)
    assert requests in ([], [(None, None, "r.dtd", None)])
    return bool(requests)


@pytest.mark.parametrize(
    "flag, plain, standalone",
    [(0, False, False), (1, True, False), (True, True, False), (False, False, False), (2, True, True)],
    ids=["never", "unless-standalone", "True", "False", "always"],
)
def test_param_entity_parsing_modes(flag, plain, standalone):
    # True must reach Expat as 1 (unless standalone), not as "always".
    assert external_subset_requested(flag, standalone=False) is plain
    assert external_subset_requested(flag, standalone=True) is standalone


@pytest.mark.parametrize(
    "flag, exc, message",
    [
        (1.0, TypeError, r"^integer argument expected, got float$"),
        (Float(2), TypeError, r"^integer argument expected, got float$"),
        ("1", TypeError, None),
        (None, TypeError, None),
        (2**31, OverflowError, None),
        (-(2**31) - 1, OverflowError, None),
    ],
)
def test_param_entity_parsing_refuses(flag, exc, message):
    with pytest.raises(exc, match=message):
        tagwire.ParserCreate().SetParamEntityParsing(flag)


def test_param_entity_parsing_while_parsing_returns_int_zero():
    p = tagwire.ParserCreate()
    results = []
    p.StartElementHandler = lambda name, attrs: results.append(p.SetParamEntityParsing(2))
    p.Parse(b"<r/>", True)
    assert results == [0] and type(results[0]) is int


# ---------------------------------------------------------------------------------------------
# UseForeignDTD


def foreign_dtd_requested(*args):
    p = tagwire.ParserCreate()
    p.SetParamEntityParsing(2)
    assert p.UseForeignDTD(*args) is None
    requests = []
    p.ExternalEntityRefHandler = lambda *a: requests.append(a) or 1
    p.Parse(b"<r/>", True)
    assert requests in ([], [(None, None, None, None)])
    return bool(requests)


@pytest.mark.parametrize(
    "args, used",
    [((), True), ((True,), True), ((False,), False), (([],), False), (("yes",), True), ((0,), False)],
    ids=["default", "True", "False", "empty-list", "str", "zero"],
)
def test_use_foreign_dtd(args, used):
    assert foreign_dtd_requested(*args) is used


def test_foreign_dtd_unused_by_default():
    p = tagwire.ParserCreate()
    p.SetParamEntityParsing(2)
    requests = []
    p.ExternalEntityRefHandler = lambda *a: requests.append(a) or 1
    p.Parse(b"<r/>", True)
    assert requests == []


def test_use_foreign_dtd_refuses():
    p = tagwire.ParserCreate()
    with pytest.raises(TypeError):
        p.UseForeignDTD(True, True)
    with pytest.raises(TypeError):
        p.UseForeignDTD(flag=True)
    with pytest.raises(ZeroDivisionError):
        p.UseForeignDTD(BadTruth())


def test_use_foreign_dtd_once_parsing_raises_expat_error():
    def check(p):
        with pytest.raises(tagwire.ExpatError) as ei:
            p.UseForeignDTD()
        assert ei.value.code == XML_ERROR_CANT_CHANGE_FEATURE_ONCE_PARSING
        assert str(ei.value).startswith(tagwire.ErrorString(ei.value.code) + ":")
        assert (ei.value.lineno, ei.value.offset) == (p.CurrentLineNumber, p.CurrentColumnNumber)
        checked.append(p)

    checked = []
    p = tagwire.ParserCreate()
    p.Parse(b"<r>\n  ")
    check(p)
    q = tagwire.ParserCreate()
    q.StartElementHandler = lambda name, attrs: check(q)
    q.Parse(b"<r/>", True)
    assert checked == [p, q]


# ---------------------------------------------------------------------------------------------
# Reparse deferral

HAVE_DEFERRAL = expat_has("XML_SetReparseDeferralEnabled")
needs_deferral = pytest.mark.skipif(
    not HAVE_DEFERRAL, reason="the linked Expat lacks XML_SetReparseDeferralEnabled"
)


@pytest.mark.skipif(HAVE_DEFERRAL, reason="the linked Expat has XML_SetReparseDeferralEnabled")
def test_reparse_deferral_without_expat_support_stays_off():
    p = tagwire.ParserCreate()
    assert p.GetReparseDeferralEnabled() is False
    p.SetReparseDeferralEnabled(True)
    assert p.GetReparseDeferralEnabled() is False


@needs_deferral
def test_reparse_deferral_flag():
    p = tagwire.ParserCreate()
    assert p.GetReparseDeferralEnabled() is True
    for value, expected in [(0, False), ("on", True), ([], False), (Truthy(), True)]:
        assert p.SetReparseDeferralEnabled(value) is None
        assert p.GetReparseDeferralEnabled() is expected
    with pytest.raises(ZeroDivisionError):
        p.SetReparseDeferralEnabled(BadTruth())
    assert p.GetReparseDeferralEnabled() is True
    with pytest.raises(TypeError):
        p.SetReparseDeferralEnabled()
    with pytest.raises(TypeError):
        p.GetReparseDeferralEnabled(False)


@needs_deferral
def test_reparse_deferral_reaches_expat():
    deferring = tagwire.ParserCreate()
    assert start_delay(deferring, b"<r>") > 0
    prompt = tagwire.ParserCreate()
    prompt.SetReparseDeferralEnabled(False)
    assert start_delay(prompt, b"<r>") == 0
