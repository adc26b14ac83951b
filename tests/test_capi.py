"""The capsule of Expat entry points: its name and record read through ctypes, a second
initialisation, and the C consumer module tagwire_consumer that parses through it."""

import ctypes
import json
import os
import subprocess
import sys
import textwrap

import pytest

import tagwire
from conftest import BUNDLED, INSTALLED_WHEEL

if INSTALLED_WHEEL:
    pytest.skip("a wheel ships no test consumer", allow_module_level=True)
import tagwire_consumer  # built with TAGWIRE_TEST_CONSUMER=ON; without it these tests fail

CAPSULE_NAME = b"tagwire.expat_CAPI"

# Record fields after the five scalar ones, in record order, with the Expat function each holds.
FUNCTIONS = [
    ("error_string", "XML_ErrorString"),
    ("get_error_code", "XML_GetErrorCode"),
    ("get_current_column_number", "XML_GetCurrentColumnNumber"),
    ("get_current_line_number", "XML_GetCurrentLineNumber"),
    ("parse", "XML_Parse"),
    ("parser_create_mm", "XML_ParserCreate_MM"),
    ("parser_free", "XML_ParserFree"),
    ("set_character_data_handler", "XML_SetCharacterDataHandler"),
    ("set_comment_handler", "XML_SetCommentHandler"),
    ("set_default_handler_expand", "XML_SetDefaultHandlerExpand"),
    ("set_element_handler", "XML_SetElementHandler"),
    ("set_namespace_decl_handler", "XML_SetNamespaceDeclHandler"),
    ("set_processing_instruction_handler", "XML_SetProcessingInstructionHandler"),
    ("set_unknown_encoding_handler", "XML_SetUnknownEncodingHandler"),
    ("set_user_data", "XML_SetUserData"),
    ("set_start_doctype_decl_handler", "XML_SetStartDoctypeDeclHandler"),
    ("set_encoding", "XML_SetEncoding"),
    ("unknown_encoding_handler", None),  # tagwire's own
    ("set_hash_salt", "XML_SetHashSalt"),
    ("set_reparse_deferral_enabled", "XML_SetReparseDeferralEnabled"),
    ("set_hash_salt_16_bytes", "XML_SetHashSalt16Bytes"),
]
OPTIONAL = {"XML_SetReparseDeferralEnabled", "XML_SetHashSalt16Bytes"}


class Record(ctypes.Structure):
    _fields_ = [
        ("magic", ctypes.c_char_p),
        ("size", ctypes.c_int32),
        ("major_version", ctypes.c_int32),
        ("minor_version", ctypes.c_int32),
        ("micro_version", ctypes.c_int32),
    ] + [(field, ctypes.c_void_p) for field, _ in FUNCTIONS]


_api = ctypes.pythonapi
_api.PyCapsule_GetName.restype = ctypes.c_char_p
_api.PyCapsule_GetName.argtypes = [ctypes.py_object]
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_IsValid.restype = ctypes.c_int
_api.PyCapsule_IsValid.argtypes = [ctypes.py_object, ctypes.c_char_p]


@pytest.fixture(scope="module")
def record():
    return Record.from_address(_api.PyCapsule_GetPointer(tagwire.expat_CAPI, CAPSULE_NAME))


def address(lib, symbol):
    """The address the module's code takes of an Expat function. An interpreter that links
    Expat itself (as Debian's does) holds the one address that the whole process uses for
    each function it calls, a stub in its executable; otherwise it is the library's own.
    A bundled Expat is the module's alone."""
    process = ctypes.CDLL(None)
    found = process if not BUNDLED and hasattr(process, symbol) else lib
    return ctypes.cast(getattr(found, symbol), ctypes.c_void_p).value


def test_capsule_name():
    capsule = tagwire.expat_CAPI
    assert type(capsule).__name__ == "PyCapsule"
    assert _api.PyCapsule_GetName(capsule) == CAPSULE_NAME
    assert _api.PyCapsule_IsValid(capsule, CAPSULE_NAME) == 1


def test_layout_matches_the_public_header(record):
    layout = tagwire_consumer.record_layout()
    assert layout["sizeof"] == ctypes.sizeof(Record) == record.size
    if ctypes.sizeof(ctypes.c_void_p) == 8:
        assert record.size == 192
    assert layout["fields"] == [(name, getattr(Record, name).offset) for name, _ in Record._fields_]


def test_scalar_fields(record):
    assert record.magic == b"tagwire.expat_CAPI 1.1"
    # The build's Expat headers, which the consumer was compiled against too.
    versions = (record.major_version, record.minor_version, record.micro_version)
    assert versions == tagwire_consumer.header_version()


EXPAT_FIELDS = [(field, symbol) for field, symbol in FUNCTIONS if symbol]


@pytest.mark.parametrize("field, symbol", EXPAT_FIELDS, ids=[field for field, _ in EXPAT_FIELDS])
def test_function_pointers_are_expats(record, libexpat, field, symbol):
    value = getattr(record, field)
    if symbol in OPTIONAL and not hasattr(libexpat, symbol):
        assert value is None
    else:
        assert value is not None and value == address(libexpat, symbol)


def test_record_lies_in_read_only_memory():
    # A constant: no initialisation rewrites it, and no stray write can change it.
    where = _api.PyCapsule_GetPointer(tagwire.expat_CAPI, CAPSULE_NAME)
    if not os.path.exists("/proc/self/maps"):
        pytest.skip("no /proc/self/maps to find the mapping holding the record")
    with open("/proc/self/maps") as maps:
        for line in maps:
            span, perms = line.split()[:2]
            low, high = (int(bound, 16) for bound in span.split("-"))
            if low <= where < high:
                assert "w" not in perms, line
                return
    pytest.fail("the record lies in no mapping")


def test_unknown_encoding_handler_is_tagwires_own(record, libexpat):
    handler = record.unknown_encoding_handler
    assert handler is not None
    assert handler not in {address(libexpat, s) for _, s in FUNCTIONS if s and hasattr(libexpat, s)}
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "dladdr"):
        pytest.skip("no dladdr to find the object holding the handler")

    class DlInfo(ctypes.Structure):
        _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p),
                    ("sname", ctypes.c_char_p), ("saddr", ctypes.c_void_p)]

    info = DlInfo()
    assert libc.dladdr(ctypes.c_void_p(handler), ctypes.byref(info)) != 0
    assert os.path.realpath(os.fsdecode(info.fname)) == os.path.realpath(tagwire.__file__)


SECOND_INIT = r"""
import ctypes, json, sys
import tagwire, tagwire_consumer

api = ctypes.pythonapi
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
def pointer(module):
    return api.PyCapsule_GetPointer(module.expat_CAPI, b"tagwire.expat_CAPI")

first = pointer(tagwire)
size = ctypes.c_int32.from_address(first + ctypes.sizeof(ctypes.c_void_p)).value
before = ctypes.string_at(first, size)
magic = ctypes.c_char_p.from_address(first).value

init = ctypes.PyDLL(tagwire.__file__).PyInit_tagwire
init.restype = ctypes.py_object
second = init()
sys.modules["tagwire"] = second  # the consumer imports the capsule from here
events = tagwire_consumer.parse(b'<?xml version="1.0" encoding="cp1252"?><r>\x80</r>')
print(json.dumps({
    "new module": second is not tagwire,
    "new capsule": second.expat_CAPI is not tagwire.expat_CAPI,
    "same record": pointer(second) == first,
    "same bytes": ctypes.string_at(pointer(second), size) == before,
    "same magic": ctypes.c_char_p.from_address(first).value == magic,
    "consumer": events,
}))
"""


def test_second_initialisation_keeps_the_record():
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SECOND_INIT)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "new module": True,
        "new capsule": True,
        "same record": True,
        "same bytes": True,
        "same magic": True,
        "consumer": [["start", "r", []], ["data", "\u20ac"], ["end", "r"]],
    }


# ---------------------------------------------------------------------------------------------
# The consumer drives an Expat parser of its own through the record


def merged(events):
    out = []
    for event in events:
        if event[0] == "data" and out and out[-1][0] == "data":
            out[-1] = ("data", out[-1][1] + event[1])
        else:
            out.append(event)
    return out


CP1252_DOC = (
    b'<?xml version="1.0" encoding="windows-1252"?>\n'
    b'<r a="\x80" \xe9t\xe9="\x93q\x94"><!--\x85--><?pi \x99?>caf\xe9 \x8a\x9e</r>'
)
CP1252_EVENTS = [
    ("start", "r", ["a", "\u20ac", "\u00e9t\u00e9", "\u201cq\u201d"]),
    ("comment", "\u2026"),
    ("pi", "pi", "\u2122"),
    ("data", "caf\u00e9 \u0160\u017e"),
    ("end", "r"),
]


@pytest.mark.parametrize("chunk", [0, 1, 7])
def test_consumer_parses_a_code_page_through_tagwires_handler(chunk):
    assert merged(tagwire_consumer.parse(CP1252_DOC, chunk=chunk)) == CP1252_EVENTS


def test_consumer_sets_the_encoding():
    assert tagwire_consumer.parse(b"<r>\x80\xe9</r>", encoding="cp1252") == [
        ("start", "r", []),
        ("data", "\u20ac\u00e9"),
        ("end", "r"),
    ]


def test_consumer_namespaces_doctype_and_default():
    doc = b'<!DOCTYPE x:a SYSTEM "a.dtd"><x:a xmlns:x="urn:x"><b/></x:a>'
    assert tagwire_consumer.parse(doc, namespace_separator="|") == [
        ("doctype", "x:a", "a.dtd", None, 0),
        ("ns-start", "x", "urn:x"),
        ("start", "urn:x|a", []),
        ("start", "b", []),
        ("end", "b"),
        ("end", "urn:x|a"),
        ("ns-end", "x"),
    ]
    assert tagwire_consumer.parse(b'<?xml version="1.0"?><r/>', default=True) == [
        ("default", '<?xml version="1.0"?>'),
        ("start", "r", []),
        ("end", "r"),
    ]


@pytest.mark.parametrize(
    "doc",
    [b"<r>\n  <a></b></r>", b'<?xml version="1.0" encoding="cp1252"?>\n<r>\x81</r>', b"<r>"],
    ids=["mismatch", "undefined-byte", "unclosed"],
)
def test_consumer_reports_expat_errors_as_tagwire_does(doc):
    with pytest.raises(RuntimeError) as seen:
        tagwire_consumer.parse(doc)
    with pytest.raises(tagwire.ExpatError) as expected:
        tagwire.ParserCreate().Parse(doc, True)
    e = expected.value
    assert seen.value.args == (e.code, tagwire.ErrorString(e.code), e.lineno, e.offset)


def test_consumer_sees_the_handlers_refusals():
    with pytest.raises(ValueError, match="^multi-byte encodings are not supported$"):
        tagwire_consumer.parse(b'<?xml version="1.0" encoding="shift_jis"?><r/>')
    with pytest.raises(LookupError):
        tagwire_consumer.parse(b'<?xml version="1.0" encoding="x-tagwire-nothing"?><r/>')
