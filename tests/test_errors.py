"""ExpatError as raised by the feeding methods and the event streams, and ErrorString."""

import ctypes
import io

import pytest

import tagwire

# Malformed documents: (document, code, line, column), line from 1 and column from 0 as Expat
# counts them, for the position where Expat stops.
MALFORMED = {
    "unclosed root": (b"<a>", 3, 1, 3),
    "empty document": (b"", 3, 1, 0),
    "syntax error on line 2": (b"<!DOCTYPE a [\n<!ELEMENT a (b|)>]><a/>", 2, 2, 15),
    "invalid token on line 2": (b"<a>\n<!x></a>", 4, 2, 2),
    "tag mismatch": (b"<a>\n<b></c></a>", 7, 2, 5),
    "duplicate attribute": (b"<a>\n  <b x='1' x='2'/></a>", 8, 2, 11),
    "junk after root": (b"<a></a>\n<b/>", 9, 2, 0),
    "undefined entity": (b"<a>\n &nope;</a>", 11, 2, 1),
    "bad character reference": (b"<a>&#0;</a>", 14, 1, 3),
    "misplaced declaration": (b"<?xml version='1.0'?>\n<?xml version='1.0'?><a/>", 17, 2, 0),
    "unclosed CDATA": (b"<a>\n<![CDATA[x", 20, 2, 10),
}


def message(code, line, column):
    return "%s: line %i, column %i" % (tagwire.ErrorString(code), line, column)


@pytest.mark.parametrize("doc, code, line, column", MALFORMED.values(), ids=MALFORMED)
def test_expat_error(feed, doc, code, line, column):
    p = tagwire.ParserCreate()
    with pytest.raises(tagwire.ExpatError) as info:
        feed(p, doc)
    e = info.value
    assert type(e) is tagwire.ExpatError
    assert (e.code, e.lineno, e.offset) == (code, line, column)
    assert all(type(v) is int for v in (e.code, e.lineno, e.offset))
    assert str(e) == message(code, line, column)
    assert e.args == (message(code, line, column),)
    # The parser's own error attributes tell the same story.
    assert (p.ErrorCode, p.ErrorLineNumber, p.ErrorColumnNumber) == (code, line, column)


def test_unclosed_root_is_no_elements():
    with pytest.raises(tagwire.ExpatError) as info:
        tagwire.ParserCreate().Parse("<a>", True)
    assert info.value.code == 3 == tagwire.errors.codes[tagwire.errors.XML_ERROR_NO_ELEMENTS]
    assert info.value.lineno == 1


def test_error_is_raised_as_the_module_class():
    with pytest.raises(tagwire.error):
        tagwire.ParserCreate().Parse(b"<a></b>", True)
    with pytest.raises(Exception) as info:
        tagwire.ParserCreate().Parse(b"<a></b>", True)
    assert info.type is tagwire.ExpatError


def expat_verdict(libexpat, doc):
    """The error code Expat itself gives doc fed whole through its C API (0: well-formed)."""
    libexpat.XML_ParserCreate.restype = ctypes.c_void_p
    libexpat.XML_ParserCreate.argtypes = [ctypes.c_char_p]
    libexpat.XML_Parse.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    libexpat.XML_GetErrorCode.argtypes = [ctypes.c_void_p]
    libexpat.XML_ParserFree.argtypes = [ctypes.c_void_p]
    parser = libexpat.XML_ParserCreate(None)
    try:
        if libexpat.XML_Parse(parser, doc, len(doc), 1) == 1:
            return 0
        return libexpat.XML_GetErrorCode(parser)
    finally:
        libexpat.XML_ParserFree(parser)


# XML 1.0 allows version numbers '1.' followed by digits. Expat 2.5 takes any run of name
# characters there; later Expat (2.9 for one) refuses the rest as a malformed XML declaration.
# Which one is linked decides, so Expat's own verdict is the expectation.
@pytest.mark.parametrize("version, in_grammar", [
    ("1.0", True), ("1.1", True), ("1.10", True),
    ("2.0", False), ("1", False), ("1.", False), ("x.y", False), ("1.0a", False),
])
def test_version_number_verdict_is_expats(libexpat, version, in_grammar):
    doc = b'<?xml version="%s"?><doc/>' % version.encode()
    code = expat_verdict(libexpat, doc)
    if in_grammar:
        assert code == 0
    else:
        assert code in (0, tagwire.errors.codes[tagwire.errors.XML_ERROR_XML_DECL])
    p = tagwire.ParserCreate()
    declared = []
    p.XmlDeclHandler = lambda *args: declared.append(args)
    if code == 0:
        p.Parse(doc, True)
        assert declared == [(version, None, -1)]
    else:
        with pytest.raises(tagwire.ExpatError) as info:
            p.Parse(doc, True)
        assert (info.value.code, info.value.lineno) == (code, 1)
        assert declared == []


def starts_and_error(interface, doc, **options):
    """The element names a document starts and the (code, line, column) that ended it."""
    names = []
    try:
        if interface == "handlers":
            p = tagwire.ParserCreate(namespace_separator=options.pop("namespace_separator"))
            p.StartElementHandler = lambda name, attributes: names.append(name)
            p.Parse(doc, True)
        else:
            if interface == "iterparse":
                pairs = tagwire.iterparse(io.BytesIO(doc), ("start",), **options)
            else:
                pairs = tagwire.EventParser(("start",), **options)
                pairs.feed(doc)
                pairs.close()
                pairs = pairs.read_events()
            for _, (name, _) in pairs:
                names.append(name)
    except tagwire.ExpatError as e:
        return names, (e.code, e.lineno, e.offset)
    return names, None


# Expat refuses a namespace URI that holds the separator, unless the separator is a character
# that URIs may hold; it then stays in the expanded name, whose local part follows the last one.
@pytest.mark.parametrize("interface", ["handlers", "iterparse", "EventParser"])
@pytest.mark.parametrize("separator, refused", [
    (" ", True), ("|", True), ("}", True), ("^", True), ("\\", True),
    ("/", False), ("#", False), (":", False), ("%", False),
])
def test_namespace_uri_holding_the_separator(interface, separator, refused):
    doc = ("<r>\n <p:e xmlns:p='urn:a%sb'/></r>" % separator).encode()
    names, error = starts_and_error(interface, doc, namespace_separator=separator)
    if refused:  # at the tag that declares it, after the events before it
        syntax_error = tagwire.errors.codes[tagwire.errors.XML_ERROR_SYNTAX]
        assert (names, error) == (["r"], (syntax_error, 2, 1))
    else:
        assert (names, error) == (["r", "urn:a{0}b{0}e".format(separator)], None)
        if interface != "handlers" and separator in "/#":  # a separator no name can hold
            clark, error = starts_and_error(interface, doc, namespace_separator=separator,
                                            clark_names=True)
            assert (clark, error) == (["r", "{urn:a%sb}e" % separator], None)


# ---------------------------------------------------------------------------------------------
# ErrorString


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Float(float):
    pass


# (argument, the code whose text it gives)
ERROR_STRING_CODES = {
    "0": (0, 0),
    "1": (1, 1),
    "True": (True, 1),
    "False": (False, 0),
    "__index__": (Index(3), 3),
    "2**32 + 1": (2**32 + 1, 1),
    "2**32": (2**32, 0),
    "-2**32 + 2": (-(2**32) + 2, 2),
    "-1": (-1, -1),
    "largest int64": (2**63 - 1, -1),
    "smallest int64": (-(2**63), 0),
    "no such code": (1000, 1000),
    "largest int32": (2**31 - 1, 2**31 - 1),
    "smallest int32": (-(2**31), -(2**31)),
}


@pytest.mark.parametrize("arg, code", ERROR_STRING_CODES.values(), ids=ERROR_STRING_CODES)
def test_error_string(libexpat, arg, code):
    libexpat.XML_ErrorString.restype = ctypes.c_char_p
    libexpat.XML_ErrorString.argtypes = [ctypes.c_int]
    text = libexpat.XML_ErrorString(code)
    assert tagwire.ErrorString(arg) == (text.decode() if text is not None else None)


def test_error_string_matches_expat_for_every_code(libexpat):
    libexpat.XML_ErrorString.restype = ctypes.c_char_p
    libexpat.XML_ErrorString.argtypes = [ctypes.c_int]
    for code in range(-2, 64):
        text = libexpat.XML_ErrorString(code)
        assert tagwire.ErrorString(code) == (text.decode() if text is not None else None), code
    assert tagwire.ErrorString(0) is None
    assert tagwire.ErrorString(2) == "syntax error"


# (arguments, exception, message or None where the interpreter's wording varies by version,
# a fragment it must contain)
ERROR_STRING_FAILURES = {
    "float": ((1.0,), TypeError, "integer argument expected, got float", None),
    "float subclass": ((Float(2),), TypeError, "integer argument expected, got float", None),
    "str": (("1",), TypeError, None, "str"),
    "None": ((None,), TypeError, None, "NoneType"),
    "2**63": ((2**63,), OverflowError, "Python int too large to convert to C long", None),
    "-2**63 - 1": ((-(2**63) - 1,), OverflowError, "Python int too large to convert to C long", None),
    "2**64 + 1": ((2**64 + 1,), OverflowError, "Python int too large to convert to C long", None),
    "no argument": ((), TypeError, "tagwire.ErrorString() takes exactly one argument (0 given)", None),
    "two arguments": ((1, 2), TypeError, "tagwire.ErrorString() takes exactly one argument (2 given)", None),
}


@pytest.mark.parametrize("args, exc, text, fragment", ERROR_STRING_FAILURES.values(),
                         ids=ERROR_STRING_FAILURES)
def test_error_string_failures(args, exc, text, fragment):
    with pytest.raises(exc) as info:
        tagwire.ErrorString(*args)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
    else:
        assert fragment in str(info.value)
