"""ExpatError as raised by the feeding methods, and ErrorString."""

import ctypes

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
