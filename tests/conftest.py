"""Shared fixtures: the handler names, a recorder of events and the feeding modes; and the check,
before any test, that the Expat loaded is the one the run was built against."""

import functools
import gc
import inspect
import io
import os
import subprocess
import sys
import sysconfig

import pytest

import tagwire


def mapped_expat():
    """Paths of the Expat libraries mapped into this process (Linux's /proc/self/maps)."""
    with open("/proc/self/maps") as maps:
        paths = {fields[5].strip() for fields in (line.split(None, 5) for line in maps)
                 if len(fields) == 6}
    return sorted(path for path in paths if os.path.basename(path).startswith("libexpat"))


@functools.lru_cache(maxsize=None)
def interpreter_expat():
    """The Expat libraries that this interpreter maps before it imports anything: those it
    links itself (as Debian's CPython does), which no process of it can do without."""
    code = "import os\n%s\nprint(*mapped_expat(), sep='\\n')" % inspect.getsource(mapped_expat)
    done = subprocess.run([sys.executable, "-S", "-c", code], capture_output=True, text=True,
                          check=True, timeout=60)
    return tuple(done.stdout.split())


# Set by scripts/wheel: the suite runs against an installed wheel, whose Expat is inside the
# module, with another Expat on LD_LIBRARY_PATH that it must not pick up.
INSTALLED_WHEEL = bool(os.environ.get("TAGWIRE_TEST_WHEEL"))
BUNDLED = tagwire.expat_linkage == "bundled"


def _check_expat_under_test():
    if INSTALLED_WHEEL:
        # No libexpat may be mapped but the interpreter's own: the module carries its own.
        if not BUNDLED or (mapped_expat() and tuple(mapped_expat()) != interpreter_expat()):
            raise RuntimeError("the wheel's tagwire (Expat %s) is linked %s, with %s mapped"
                               % (tagwire.EXPAT_VERSION, tagwire.expat_linkage,
                                  ", ".join(mapped_expat()) or "no libexpat"))
        return
    # scripts/test names the Expat it built against (a prefix and the version of its header):
    # a run that loaded any other one must stop here rather than pass.
    prefix = os.environ.get("TAGWIRE_TEST_EXPAT_PREFIX")
    if not prefix:
        return
    expected = "expat_" + os.environ["TAGWIRE_TEST_EXPAT_VERSION"]
    mapped = mapped_expat()
    inside = os.path.join(os.path.realpath(prefix), "")
    if tagwire.EXPAT_VERSION != expected or len(mapped) != 1 or not mapped[0].startswith(inside):
        raise RuntimeError(
            "tagwire runs with %s from %s, but was built against %s under %s"
            % (tagwire.EXPAT_VERSION, ", ".join(mapped) or "no mapped library", expected, prefix)
        )


_check_expat_under_test()

# A free-threaded interpreter: the module keeps its GIL off there.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def gc_collect():
    """A full collection whose garbage is freed when it returns. A free-threaded interpreter
    frees the memory of a collected cycle only at the next collection (a cycle of plain
    Python objects shows the same), so there it collects twice."""
    gc.collect()
    if FREE_THREADED:
        gc.collect()


# The 22 handler attributes, in the order the parser type defines them.
HANDLER_NAMES = (
    "StartElementHandler",
    "EndElementHandler",
    "ProcessingInstructionHandler",
    "CharacterDataHandler",
    "UnparsedEntityDeclHandler",
    "NotationDeclHandler",
    "StartNamespaceDeclHandler",
    "EndNamespaceDeclHandler",
    "CommentHandler",
    "StartCdataSectionHandler",
    "EndCdataSectionHandler",
    "DefaultHandler",
    "DefaultHandlerExpand",
    "NotStandaloneHandler",
    "ExternalEntityRefHandler",
    "StartDoctypeDeclHandler",
    "EndDoctypeDeclHandler",
    "EntityDeclHandler",
    "XmlDeclHandler",
    "ElementDeclHandler",
    "AttlistDeclHandler",
    "SkippedEntityHandler",
)

# Error codes past 37, named as in expat.h; tagwire.errors names each only when the linked
# Expat has a text for it.
LATER_ERROR_NAMES = {
    38: "XML_ERROR_RESERVED_PREFIX_XML",
    39: "XML_ERROR_RESERVED_PREFIX_XMLNS",
    40: "XML_ERROR_RESERVED_NAMESPACE_URI",
    41: "XML_ERROR_INVALID_ARGUMENT",
    42: "XML_ERROR_NO_BUFFER",
    43: "XML_ERROR_AMPLIFICATION_LIMIT_BREACH",
    44: "XML_ERROR_NOT_STARTED",
}

# Expat's attack-protection settings, as parser methods: each exists only where the linked
# Expat has the entry point of the same name with XML_ in front.
PROTECTION_METHODS = (
    "SetBillionLaughsAttackProtectionMaximumAmplification",
    "SetBillionLaughsAttackProtectionActivationThreshold",
    "SetAllocTrackerMaximumAmplification",
    "SetAllocTrackerActivationThreshold",
)

# Handlers whose result goes back to Expat: the recorder answers "go on".
_INT_RESULT = {"NotStandaloneHandler": 1, "ExternalEntityRefHandler": 1}


class Recorder:
    """Logs (event, args) for every handler it is attached to."""

    def __init__(self, parser, names=HANDLER_NAMES):
        self.parser = parser
        self.calls = []
        for name in names:
            setattr(parser, name, self._make(name))

    def _make(self, name):
        event = name[: -len("Handler")] if name.endswith("Handler") else name
        result = _INT_RESULT.get(name)

        def handler(*args):
            self.calls.append((event, args))
            return result

        return handler

    def merged(self):
        """Calls with adjacent character data joined (each Parse call flushes the buffer)."""
        out = []
        for event, args in self.calls:
            if event == "CharacterData" and out and out[-1][0] == "CharacterData":
                out[-1] = (event, (out[-1][1][0] + args[0],))
            else:
                out.append((event, args))
        return out


# Events whose text Expat may hand over in several pieces, depending on how the input is fed.
_TEXT_EVENTS = {"CharacterData", "Default", "DefaultHandlerExpand"}


def joined(calls):
    """(event, args) calls with adjacent pieces of the same text event joined."""
    out = []
    for event, args in calls:
        if event in _TEXT_EVENTS and out and out[-1][0] == event:
            out[-1] = (event, (out[-1][1][0] + args[0],))
        else:
            out.append((event, args))
    return out


class SmallReads(io.RawIOBase):
    """A file whose read() returns at most `step` bytes at a time."""

    def __init__(self, data, step=7):
        self._data = data
        self._pos = 0
        self._step = step

    def read(self, size=-1):
        n = self._step if size < 0 else min(size, self._step)
        chunk = self._data[self._pos : self._pos + n]
        self._pos += len(chunk)
        return chunk


def _whole_bytes(parser, doc):
    parser.Parse(doc, True)


def _whole_str(parser, doc):
    parser.Parse(doc.decode("utf-8"), True)


def _byte_chunks(parser, doc):
    for i in range(len(doc)):
        parser.Parse(doc[i : i + 1], False)
    parser.Parse(b"", True)


def _parse_file(parser, doc):
    parser.ParseFile(SmallReads(doc))


FEED_MODES = {
    "bytes": _whole_bytes,
    "str": _whole_str,
    "chunks": _byte_chunks,
    "file": _parse_file,
}


@pytest.fixture(params=sorted(FEED_MODES))
def feed(request):
    """feed(parser, doc_bytes): run a whole UTF-8 document through one feeding mode."""
    return FEED_MODES[request.param]


@pytest.fixture
def parser():
    return tagwire.ParserCreate()


@pytest.fixture(scope="session")
def libexpat():
    """ctypes handle on the Expat library linked into tagwire, to compare with Expat's own answers.

    Symbols resolve through the extension's dependencies, so this is the Expat the module uses.
    A bundled Expat is hidden inside the module: its functions come from the capsule.
    """
    import ctypes

    if BUNDLED:
        return CapsuleExpat()
    return ctypes.CDLL(tagwire.__file__)


class CapsuleExpat:
    """A bundled Expat's functions as the capsule publishes them, under Expat's names: the
    module exports no symbol but PyInit_tagwire. A test needing another function skips."""

    # Leading record fields in order, as include/tagwire.h declares them.
    _FIELDS = ("XML_ErrorString", "XML_GetErrorCode", "XML_GetCurrentColumnNumber",
               "XML_GetCurrentLineNumber", "XML_Parse", "XML_ParserCreate_MM",
               "XML_ParserFree")

    def __init__(self):
        import ctypes

        api = ctypes.pythonapi
        api.PyCapsule_GetPointer.restype = ctypes.c_void_p
        api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        record = api.PyCapsule_GetPointer(tagwire.expat_CAPI, b"tagwire.expat_CAPI")
        first = record + ctypes.sizeof(ctypes.c_char_p) + 4 * 4
        addresses = [ctypes.c_void_p.from_address(first + i * ctypes.sizeof(ctypes.c_void_p)).value
                     for i in range(len(self._FIELDS))]
        for name, address in zip(self._FIELDS, addresses):
            # Untyped, as ctypes.CDLL gives them: each test sets the types it calls with.
            setattr(self, name, ctypes.CFUNCTYPE(ctypes.c_int)(address))
        create = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p,
                                  ctypes.c_char_p)(addresses[self._FIELDS.index("XML_ParserCreate_MM")])
        self.XML_ParserCreate = _ParserCreate(create)

    def __getattr__(self, name):
        pytest.skip("the capsule of a bundled Expat publishes no %s" % name)


class _ParserCreate:
    """XML_ParserCreate(encoding), which the capsule offers as XML_ParserCreate_MM."""

    restype = argtypes = None

    def __init__(self, create_mm):
        self._create_mm = create_mm

    def __call__(self, encoding):
        return self._create_mm(encoding, None, None)


def billion_laughs():
    """Ten levels of ten references each: a billion "lol"s from under a kilobyte."""
    entities = ['<!ENTITY lol0 "lol">'] + [
        '<!ENTITY lol%d "%s">' % (i, ("&lol%d;" % (i - 1)) * 10) for i in range(1, 10)
    ]
    return ("<!DOCTYPE lolz [%s]><lolz>&lol9;</lolz>" % "".join(entities)).encode()


def expat_has(symbol):
    """Whether the Expat linked into tagwire exports symbol (distributions backport entry
    points without changing the version, so tests ask for the symbol itself). A bundled
    Expat exports nothing: the module's own account is all there is."""
    import ctypes

    if BUNDLED:
        return symbol not in tagwire.expat_missing
    return hasattr(ctypes.CDLL(tagwire.__file__), symbol)


def start_delay(parser, lead=b""):
    """Bytes fed after a long start tag's '>' before its StartElementHandler ran (0: at once).

    Feeds `lead` whole, then the tag and some text one byte at a time: with reparse deferral
    on, Expat waits for more input before it retries a token it saw incomplete.
    """
    tag = b'<probe a="' + b"v" * 88 + b'">'
    data = tag + b" " * 400
    fed = [0]
    seen = []
    parser.StartElementHandler = lambda name, attrs: name == "probe" and seen.append(fed[0])
    parser.Parse(lead)
    for i in range(len(data)):
        fed[0] = i + 1
        parser.Parse(data[i : i + 1])
        if seen:
            return seen[0] - len(tag)
    return len(data)
