"""Parse and ParseFile: input kinds and piece sizes, isfinal, input over 1 MiB, read() contracts,
re-entry from handlers."""

import array
import codecs
import ctypes
import functools
import io
import operator
import os
import signal
import sys
from types import SimpleNamespace

import pytest

import tagwire
from conftest import HANDLER_NAMES, Recorder, SmallReads

MiB = 1 << 20

# Expat error codes used below.
XML_ERROR_NO_ELEMENTS = 3
XML_ERROR_TAG_MISMATCH = 7
XML_ERROR_FINISHED = 36

# The default handlers take text that other handlers would see, and Expat may split it at any
# piece boundary: leave them out where events are compared across feeding modes.
EVENT_NAMES = [n for n in HANDLER_NAMES if not n.startswith("Default")]

DOC_TEXT = (
    '<?xml version="1.0" encoding="utf-8"?>\n'
    '<!DOCTYPE r [<!ENTITY e "entity text">]>\n'
    '<r a="1" b="&#233;t&#233;"><!-- a comment --><?pi some data?>'
    "caf\u00e9 &e; \u4e2d<![CDATA[<raw>]]><empty/></r>"
)
DOC = DOC_TEXT.encode("utf-8")

DOC_EVENTS = [
    ("XmlDecl", ("1.0", "utf-8", -1)),
    ("StartDoctypeDecl", ("r", None, None, 1)),
    ("EntityDecl", ("e", 0, "entity text", None, None, None, None)),
    ("EndDoctypeDecl", ()),
    ("StartElement", ("r", {"a": "1", "b": "\u00e9t\u00e9"})),
    ("Comment", (" a comment ",)),
    ("ProcessingInstruction", ("pi", "some data")),
    ("CharacterData", ("caf\u00e9 entity text \u4e2d",)),
    ("StartCdataSection", ()),
    ("CharacterData", ("<raw>",)),
    ("EndCdataSection", ()),
    ("StartElement", ("empty", {})),
    ("EndElement", ("empty",)),
    ("EndElement", ("r",)),
]


def record(feed_doc):
    parser = tagwire.ParserCreate()
    rec = Recorder(parser, EVENT_NAMES)
    feed_doc(parser)
    return rec.merged()


def _pieces(size, convert=bytes):
    def run(parser):
        for i in range(0, len(DOC), size):
            assert parser.Parse(convert(DOC[i : i + size]), False) == 1
        assert parser.Parse(b"", True) == 1

    return run


def _str_pieces(size):
    def run(parser):
        for i in range(0, len(DOC_TEXT), size):
            parser.Parse(DOC_TEXT[i : i + size])
        parser.Parse("", True)

    return run


def _last_piece_final(parser):
    parser.Parse(DOC[:50])
    parser.Parse(DOC[50:], True)


def _mixed_kinds(parser):
    kinds = [bytes, bytearray, memoryview, lambda b: array.array("B", b)]
    for n, i in enumerate(range(0, len(DOC), 9)):
        parser.Parse(kinds[n % len(kinds)](DOC[i : i + 9]))
    parser.Parse(memoryview(b""), True)


def _file(step, wrap=bytes):
    class Reads(SmallReads):
        def read(self, size=-1):
            return wrap(super().read(size))

    return lambda parser: parser.ParseFile(Reads(DOC, step))


class BytesSub(bytes):
    pass


class BytearraySub(bytearray):
    pass


FEEDS = {
    "bytes": lambda p: p.Parse(DOC, True),
    "str": lambda p: p.Parse(DOC_TEXT, True),
    "bytearray": lambda p: p.Parse(bytearray(DOC), True),
    "memoryview": lambda p: p.Parse(memoryview(DOC), True),
    "memoryview-slice": lambda p: p.Parse(memoryview(b"<<" + DOC + b">>")[2:-2], True),
    "array": lambda p: p.Parse(array.array("B", DOC), True),
    "bytes-subclass": lambda p: p.Parse(BytesSub(DOC), True),
    **{f"pieces-{n}": _pieces(n) for n in (1, 2, 3, 5, 16, 100, 1000)},
    "bytearray-pieces-7": _pieces(7, bytearray),
    **{f"str-pieces-{n}": _str_pieces(n) for n in (1, 3)},
    "last-piece-final": _last_piece_final,
    "mixed-kinds": _mixed_kinds,
    **{f"file-{n}": _file(n) for n in (1, 7, 100, 2048)},
    "file-bytearray": _file(13, bytearray),
    "file-subclasses": _file(64, BytearraySub),
    "file-bytesio": lambda p: p.ParseFile(io.BytesIO(DOC)),
}


@pytest.mark.parametrize("how", sorted(FEEDS))
def test_every_way_of_feeding_gives_the_same_events(how):
    assert record(FEEDS[how]) == DOC_EVENTS


def test_result_is_the_int_status():
    p = tagwire.ParserCreate()
    for result in (p.Parse(b"<r>"), p.Parse("<a/>"), p.Parse(b"</r>", True)):
        assert type(result) is int and result == 1
    result = tagwire.ParserCreate().ParseFile(io.BytesIO(b"<r/>"))
    assert type(result) is int and result == 1


# ---------------------------------------------------------------------------------------------
# isfinal


# 256 and -2**31 have a zero low byte, which Expat alone would take as "not final" for the
# last token while still marking the document finished.
@pytest.mark.parametrize("isfinal", [1, 2, -1, True, 2**31 - 1, -(2**31) + 1, 256, -(2**31)])
def test_any_nonzero_isfinal_finishes_the_document(isfinal):
    p = tagwire.ParserCreate()
    assert p.Parse(b"<r/>", isfinal) == 1
    with pytest.raises(tagwire.ExpatError) as ei:
        p.Parse(b"")
    assert ei.value.code == XML_ERROR_FINISHED
    with pytest.raises(tagwire.ExpatError) as ei:
        tagwire.ParserCreate().Parse(b"<r>", isfinal)
    assert ei.value.code == XML_ERROR_NO_ELEMENTS


@pytest.mark.parametrize("isfinal", [0, False])
def test_zero_isfinal_leaves_the_document_open(isfinal):
    p = tagwire.ParserCreate()
    assert p.Parse(b"<r>", isfinal) == 1
    assert p.Parse(b"</r>", True) == 1


class Float(float):
    pass


@pytest.mark.parametrize("data", [b"<r/>", "<r/>", None, 42], ids=["bytes", "str", "None", "int"])
@pytest.mark.parametrize("isfinal", [1.0, 0.0, Float(1)], ids=["1.0", "0.0", "float-subclass"])
def test_float_isfinal_is_refused_before_data_is_looked_at(data, isfinal):
    p = tagwire.ParserCreate()
    rec = Recorder(p)
    with pytest.raises(TypeError, match="^integer argument expected, got float$"):
        p.Parse(data, isfinal)
    assert rec.calls == []
    assert p.Parse(b"<r/>", True) == 1


@pytest.mark.parametrize(
    "isfinal, exc",
    [
        (2**31, OverflowError),
        (-(2**31) - 1, OverflowError),
        (2**64, OverflowError),
        ("1", TypeError),
        (None, TypeError),
        (b"\x01", TypeError),
    ],
)
def test_isfinal_that_is_no_32_bit_int(isfinal, exc):
    p = tagwire.ParserCreate()
    with pytest.raises(exc):
        p.Parse(b"<r/>", isfinal)
    assert p.Parse(b"<r/>", True) == 1


# ---------------------------------------------------------------------------------------------
# Bad arguments: nothing reaches Expat


@pytest.mark.parametrize(
    "args, exc",
    [
        ((), TypeError),
        ((b"<r/>", True, 1), TypeError),
        ((None,), TypeError),
        ((42,), TypeError),
        ((["<r/>"],), TypeError),
        ((memoryview(b"<r/><r/>")[::2],), BufferError),
        (("<r>\ud800</r>",), UnicodeEncodeError),
    ],
    ids=["no-args", "three-args", "None", "int", "list", "non-contiguous", "lone-surrogate"],
)
def test_bad_arguments_leave_the_parser_fresh(args, exc):
    p = tagwire.ParserCreate()
    rec = Recorder(p)
    with pytest.raises(exc):
        p.Parse(*args)
    assert rec.calls == []
    assert p.CurrentByteIndex == -1
    assert p.Parse(b"<r/>", True) == 1


def test_keywords_are_refused():
    with pytest.raises(TypeError):
        tagwire.ParserCreate().Parse(data=b"<r/>")
    with pytest.raises(TypeError):
        tagwire.ParserCreate().Parse(b"<r/>", isfinal=True)


# ---------------------------------------------------------------------------------------------
# Empty input


@pytest.mark.parametrize("empty", [b"", "", bytearray(), memoryview(b"")], ids=repr)
def test_empty_final_call(empty):
    with pytest.raises(tagwire.ExpatError) as ei:
        tagwire.ParserCreate().Parse(empty, True)
    assert ei.value.code == XML_ERROR_NO_ELEMENTS

    p = tagwire.ParserCreate()
    assert p.Parse(empty) == 1  # not final: nothing to complain about yet
    assert p.Parse(b"<r/>") == 1
    assert p.Parse(empty, True) == 1


# ---------------------------------------------------------------------------------------------
# Input over 1 MiB, handed to Expat in pieces


def straddling(total, at):
    """A `total`-byte document whose <mark/> tag starts at byte `at`."""
    head, tag, tail = b"<r>", b"<mark/>", b"</r>"
    pre = b"x" * (at - len(head))
    post = b"y" * (total - at - len(tag) - len(tail))
    assert pre and post
    return head + pre + tag + post + tail, len(pre), len(post)


@pytest.mark.parametrize(
    "total, at",
    [
        (MiB, MiB - 20),  # one call
        (MiB + 1, MiB - 20),  # the last call gets the final ">" alone
        (MiB + 11, MiB - 3),  # the tag straddles the first cut
        (2 * MiB + 12, 2 * MiB - 2),  # ... the second cut
        (3 * MiB + 5, MiB),  # the tag starts a piece
    ],
)
@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_large_input_parses_across_piece_boundaries(total, at, kind):
    doc, pre, post = straddling(total, at)
    assert len(doc) == total
    p = tagwire.ParserCreate()
    rec = Recorder(p, ["StartElementHandler", "EndElementHandler", "CharacterDataHandler"])
    assert p.Parse(kind(doc), True) == 1
    assert rec.merged() == [
        ("StartElement", ("r", {})),
        ("CharacterData", ("x" * pre,)),
        ("StartElement", ("mark", {})),
        ("EndElement", ("mark",)),
        ("CharacterData", ("y" * post,)),
        ("EndElement", ("r",)),
    ]


def test_large_str_splits_inside_a_multibyte_character():
    # "<r>" plus MiB - 4 ASCII bytes puts the first two-byte character across the 1 MiB cut.
    text = "<r>" + "x" * (MiB - 4) + "\u00e9" * 10 + "\u4e2d" * MiB + "</r>"
    assert len(text[:MiB - 1].encode("utf-8")) == MiB - 1
    p = tagwire.ParserCreate()
    rec = Recorder(p, ["CharacterDataHandler", "EndElementHandler"])
    assert p.Parse(text, True) == 1
    assert rec.merged() == [("CharacterData", (text[3:-4],)), ("EndElement", ("r",))]


def test_syntax_error_in_first_mib_stops_feeding():
    lines = [b"<r>"] + [b"<a/>"] * 99 + [b"<b></c>"] + [b"<a/>"] * (3 * MiB // 5)
    doc = b"\n".join(lines)
    assert len(doc) > 3 * MiB and doc.index(b"</c>") < MiB
    starts = []
    p = tagwire.ParserCreate()
    p.StartElementHandler = lambda name, attrs: starts.append(name)
    with pytest.raises(tagwire.ExpatError) as ei:
        p.Parse(doc, True)
    assert len(starts) == 101 and starts[-1] == "b"
    # Expat reports the mismatch just after "</". Had later pieces been fed after the error,
    # Expat would have lost this position (line 1, byte index -1).
    assert (ei.value.code, ei.value.lineno, ei.value.offset) == (XML_ERROR_TAG_MISMATCH, 101, 5)
    assert p.ErrorByteIndex == doc.index(b"</c>") + 2


def test_handler_error_in_first_mib_propagates():
    doc = b"<r>" + b"<a/>" * MiB + b"</r>"
    starts = []
    error = LookupError("stop here")

    def start(name, attrs):
        starts.append(name)
        if len(starts) == 5:
            raise error

    p = tagwire.ParserCreate()
    p.StartElementHandler = start
    with pytest.raises(LookupError) as ei:
        p.Parse(doc, True)
    assert ei.value is error
    assert len(starts) == 5


class Interrupt(Exception):
    """Raised by the test's signal handler, as KeyboardInterrupt is by the default one."""


@pytest.fixture
def interrupting_signal():
    """A signal whose Python handler raises Interrupt; yields a C callable that raises it.

    Called from C, the callable leaves the signal pending at the interpreter level without
    running any bytecode, so the Python handler runs at the next check for signals."""
    hits = []

    def on_signal(signum, frame):
        hits.append(signum)
        raise Interrupt

    previous = signal.signal(signal.SIGUSR1, on_signal)
    try:
        yield functools.partial(getattr(ctypes.CDLL(None), "raise"), signal.SIGUSR1), hits
    finally:
        signal.signal(signal.SIGUSR1, previous)


def in_turn(*calls):
    """Calls each callable from C, with no bytecode in between (hence no check for signals)."""
    return list(map(operator.methodcaller("__call__"), calls))


LONG_DOC = b"<r>" + b"<a/>" * MiB + b"</r>"  # 4 MiB: four pieces for Parse


@pytest.mark.parametrize("how", ["Parse-bytes", "Parse-str", "ParseFile-BytesIO", "ParseFile-file"])
def test_pending_signal_stops_a_long_feed(how, interrupting_signal, tmp_path):
    # A signal handler that raises (Ctrl-C) ends the feed at the next piece boundary, even
    # when no handler runs Python code that could notice the signal.
    raise_signal, hits = interrupting_signal
    path = tmp_path / "doc.xml"
    path.write_bytes(LONG_DOC)
    p = tagwire.ParserCreate()
    p.CommentHandler = lambda data: None  # the document has no comment
    with open(path, "rb") as file:
        source = {
            "Parse-bytes": LONG_DOC,
            "Parse-str": LONG_DOC.decode(),
            "ParseFile-BytesIO": io.BytesIO(LONG_DOC),
            "ParseFile-file": file,
        }[how]
        if how.startswith("ParseFile"):
            feed = functools.partial(p.ParseFile, source)
        else:
            feed = functools.partial(p.Parse, source, True)
        with pytest.raises(Interrupt):
            in_turn(raise_signal, feed)
        # Parse stops after its first 1 MiB piece, ParseFile after its first block.
        if how.startswith("ParseFile"):
            assert source.tell() == 2048
        else:
            assert 0 < p.CurrentByteIndex < MiB
    assert hits == [signal.SIGUSR1]
    # Stopped as after a handler's exception: handlers emptied, no more input taken.
    assert [name for name in HANDLER_NAMES if getattr(p, name) is not None] == []
    with pytest.raises(tagwire.ExpatError) as ei:
        p.Parse(b"<a/>")
    assert ei.value.code == XML_ERROR_FINISHED


COMMENTS_DOC = b"<r>" + b"<!---->" * (MiB) + b"</r>"  # 7 MiB and no element inside


def iterparse_ends(raise_signal, source):
    it = tagwire.iterparse(source, ("end",))
    with pytest.raises(Interrupt):
        in_turn(raise_signal, functools.partial(next, it))
    assert list(it) == []  # the iterator has ended


def event_parser_feed(raise_signal, source):
    p = tagwire.EventParser(("comment",))
    with pytest.raises(Interrupt):
        in_turn(raise_signal, functools.partial(p.feed, source.read()))
    assert next(p.read_events()) == ("comment", "")  # what came before stays readable
    with pytest.raises(RuntimeError, match="stopped at an error"):
        p.feed(b"<!---->")


# The event streams check signals as Parse does, at least once per MiB of input however it is
# fed (iterparse hands Expat 8 KiB slices), and the exception leaves at once instead of
# waiting behind the events as a parse error would.
@pytest.mark.parametrize("stream", [iterparse_ends, event_parser_feed])
def test_pending_signal_stops_an_event_stream(stream, interrupting_signal):
    raise_signal, hits = interrupting_signal
    source = io.BytesIO(COMMENTS_DOC)
    stream(raise_signal, source)
    assert hits == [signal.SIGUSR1]
    if stream is iterparse_ends:
        assert source.tell() <= MiB + 65536



@pytest.mark.skipif(os.environ.get("TAGWIRE_HUGE") != "1", reason="set TAGWIRE_HUGE=1 to feed over 2 GiB")
def test_single_parse_of_more_than_2_gib():
    n = (2 << 30) + 12345
    doc = bytearray(b"x") * (n + 11)
    doc[:3] = b"<r>"
    doc[-8:] = b"<e/></r>"
    seen = []
    p = tagwire.ParserCreate()
    p.StartElementHandler = lambda name, attrs: seen.append((name, p.CurrentByteIndex))
    assert p.Parse(doc, True) == 1
    assert seen == [("r", 0), ("e", len(doc) - 8)]


# ---------------------------------------------------------------------------------------------
# ParseFile


def test_parsefile_reads_2048_until_an_empty_result():
    doc = b"<r>" + b"<a>text</a>" * 90 + b"</r>"
    sizes = []

    class Reads(SmallReads):
        def read(self, size=-1):
            sizes.append(size)
            return super().read(size)

    p = tagwire.ParserCreate()
    rec = Recorder(p, ["EndElementHandler"])
    assert p.ParseFile(Reads(doc, 100)) == 1
    assert len(rec.calls) == 91
    assert sizes == [2048] * (len(doc) // 100 + 2)  # short reads go on; the empty one ends


def test_parsefile_accepts_exactly_2048_bytes():
    doc = b"<r>" + b"x" * (2048 * 3 - 7) + b"</r>"
    assert len(doc) == 3 * 2048
    assert tagwire.ParserCreate().ParseFile(io.BytesIO(doc)) == 1


class LookupRaises:
    @property
    def read(self):
        raise KeyError("no read for you")


class GetattrMissing:
    def __getattr__(self, name):
        raise AttributeError(name)


@pytest.mark.parametrize(
    "file, exc, message",
    [
        (object(), TypeError, r"^argument must have 'read' attribute$"),
        (GetattrMissing(), TypeError, r"^argument must have 'read' attribute$"),
        (LookupRaises(), KeyError, "no read for you"),
        (SimpleNamespace(read=None), TypeError, "not callable"),
    ],
    ids=["no-read", "getattr-attributeerror", "lookup-raises", "read-not-callable"],
)
def test_parsefile_without_a_usable_read(file, exc, message):
    with pytest.raises(exc, match=message):
        tagwire.ParserCreate().ParseFile(file)


@pytest.mark.parametrize(
    "result, exc, message",
    [
        ("<r/>", TypeError, r"^read\(\) did not return a bytes object \(type=str\)$"),
        ([b"<r/>"], TypeError, r"^read\(\) did not return a bytes object \(type=list\)$"),
        (memoryview(b"<r/>"), TypeError, r"^read\(\) did not return a bytes object \(type=memoryview\)$"),
        (
            b"x" * 2049,
            ValueError,
            r"^read\(\) returned too much data: 2048 bytes requested, 2049 returned$",
        ),
        (
            bytearray(5000),
            ValueError,
            r"^read\(\) returned too much data: 2048 bytes requested, 5000 returned$",
        ),
    ],
    ids=["str", "list", "memoryview", "2049-bytes", "5000-bytearray"],
)
def test_parsefile_refuses_bad_read_results(result, exc, message):
    calls = []

    def read(size):
        calls.append(size)
        return result

    file = SimpleNamespace(read=read)
    p = tagwire.ParserCreate()
    before = sys.getrefcount(read), sys.getrefcount(result), sys.getrefcount(p)
    with pytest.raises(exc, match=message):
        p.ParseFile(file)
    assert calls == [2048]
    assert (sys.getrefcount(read), sys.getrefcount(result), sys.getrefcount(p)) == before


def test_parsefile_passes_on_the_exception_of_read():
    error = OSError("disk on fire")
    blocks = [b"<r><a/>"]

    def read(size):
        if blocks:
            return blocks.pop()
        raise error

    p = tagwire.ParserCreate()
    rec = Recorder(p, ["StartElementHandler"])
    before = sys.getrefcount(read)
    with pytest.raises(OSError) as ei:
        p.ParseFile(SimpleNamespace(read=read))
    assert ei.value is error
    assert rec.calls == [("StartElement", ("r", {})), ("StartElement", ("a", {}))]
    del ei
    error.__traceback__ = None  # its frames may hold the function
    assert sys.getrefcount(read) == before


def test_parsefile_on_finished_parser_does_not_read():
    calls = []
    p = tagwire.ParserCreate()
    p.Parse(b"<r/>", True)
    with pytest.raises(tagwire.ExpatError) as ei:
        p.ParseFile(SimpleNamespace(read=lambda size: calls.append(size) or b""))
    assert ei.value.code == XML_ERROR_FINISHED
    assert calls == []


def test_parsefile_stops_reading_at_a_pending_exception():
    # An ExternalEntityRefHandler returning None leaves TypeError pending while Expat goes on;
    # ParseFile must not read the rest of the input.
    doc = b'<!DOCTYPE r [<!ENTITY e SYSTEM "e">]><r>&e;' + b"<a/>" * 5000 + b"</r>"
    reads = []

    class Reads(SmallReads):
        def read(self, size=-1):
            reads.append(size)
            return super().read(size)

    p = tagwire.ParserCreate()
    p.ExternalEntityRefHandler = lambda *args: None
    with pytest.raises(TypeError):
        p.ParseFile(Reads(doc, 2048))
    assert len(reads) == 1


# ---------------------------------------------------------------------------------------------
# References to the data are given back on every path


def test_data_buffer_is_released_on_every_path():
    def raise_(*args):
        raise ZeroDivisionError

    cases = [
        (bytearray(b"<r><a/></r>"), None),  # success
        (bytearray(b"<r></a>"), None),  # ExpatError
        (bytearray(b"<r><a/></r>"), raise_),  # handler exception
        (bytearray(b"<r>" + b"<a/>" * MiB), raise_),  # in the 1 MiB loop
        (bytearray(b"<r>" + b"<a></b>" * MiB), None),
    ]
    for data, handler in cases:
        p = tagwire.ParserCreate()
        p.StartElementHandler = handler
        before = sys.getrefcount(data)
        try:
            p.Parse(data, True)
        except (tagwire.ExpatError, ZeroDivisionError):
            pass
        assert sys.getrefcount(data) == before
        data.extend(b" ")  # refused while a buffer view is still held


# ---------------------------------------------------------------------------------------------
# Re-entry: a parser that is feeding cannot be fed again from inside


REENTRY_DOC = b"<r><a/>text<b/><c>more</c></r>"
REENTRY_EVENTS = [
    ("StartElement", ("r", {})),
    ("StartElement", ("a", {})),
    ("EndElement", ("a",)),
    ("CharacterData", ("text",)),
    ("StartElement", ("b", {})),
    ("EndElement", ("b",)),
    ("StartElement", ("c", {})),
    ("CharacterData", ("more",)),
    ("EndElement", ("c",)),
    ("EndElement", ("r",)),
]


def refused_reentry(call):
    with pytest.raises(RuntimeError) as ei:
        call()
    message = str(ei.value)
    assert "pars" in message.lower(), message
    return message


def test_parse_from_own_handler_is_refused(feed):
    p = tagwire.ParserCreate()
    rec = Recorder(p, ["StartElementHandler", "EndElementHandler", "CharacterDataHandler"])
    refusals = []
    reads = []

    def start(name, attrs):
        rec.calls.append(("StartElement", (name, attrs)))
        if name == "b":
            file = SimpleNamespace(read=lambda size: reads.append(size) or b"")
            for call in (
                lambda: p.Parse(b"<x/>"),
                lambda: p.Parse("<x/>", True),
                lambda: p.Parse(b""),
                lambda: p.ParseFile(file),
            ):
                refusals.append(refused_reentry(call))

    p.StartElementHandler = start
    feed(p, REENTRY_DOC)
    assert len(refusals) == 4
    assert reads == []
    assert rec.merged() == REENTRY_EVENTS


def test_uncaught_reentry_error_propagates():
    p = tagwire.ParserCreate()

    def start(name, attrs):
        p.Parse(b"<x/>")

    p.StartElementHandler = start
    with pytest.raises(RuntimeError):
        p.Parse(b"<r/>", True)
    assert p.StartElementHandler is None  # an ordinary handler failure


def test_parse_from_read_is_refused():
    p = tagwire.ParserCreate()
    rec = Recorder(p, ["StartElementHandler", "EndElementHandler", "CharacterDataHandler"])
    inner = SmallReads(REENTRY_DOC, 5)
    refusals = []

    def read(size):
        refusals.append(refused_reentry(lambda: p.Parse(b"<x/>")))
        return inner.read(size)

    assert p.ParseFile(SimpleNamespace(read=read)) == 1
    assert len(refusals) == len(range(0, len(REENTRY_DOC), 5)) + 1  # the last read is empty
    assert rec.merged() == REENTRY_EVENTS


def test_parse_from_codec_search_is_refused():
    # Expat asks for the encoding while Parse runs; the codec search function is Python code
    # reached through the same parser. The name is unique so no earlier lookup is cached.
    name = f"x-tagwire-reentry-{id(object())}"
    p = tagwire.ParserCreate()
    refusals = []

    def search(requested):
        if requested.replace("_", "-") != name:
            return None
        refusals.append(refused_reentry(lambda: p.Parse(b"<x/>")))
        return codecs.lookup("cp1252")

    codecs.register(search)
    rec = Recorder(p, ["StartElementHandler", "CharacterDataHandler"])
    doc = f'<?xml version="1.0" encoding="{name}"?><r>\x80</r>'.encode("latin-1")
    assert p.Parse(doc, True) == 1
    assert refusals
    assert rec.merged() == [("StartElement", ("r", {})), ("CharacterData", ("\u20ac",))]


def test_other_parsers_may_be_fed_from_a_handler():
    p, q = tagwire.ParserCreate(), tagwire.ParserCreate()
    q.Parse(b"<top>")
    inner = Recorder(q, ["StartElementHandler"])
    p.StartElementHandler = lambda name, attrs: q.Parse(f"<{name}/>")
    assert p.Parse(b"<r><a/></r>", True) == 1
    assert inner.calls == [("StartElement", ("r", {})), ("StartElement", ("a", {}))]


@pytest.mark.parametrize(
    "fail",
    [
        lambda p: p.Parse(b"<r></x>", True),
        lambda p: setattr(p, "StartElementHandler", lambda *a: 1 / 0) or p.Parse(b"<r/>", True),
        lambda p: p.ParseFile(SimpleNamespace(read=lambda size: 1 / 0)),
        lambda p: p.ParseFile(SimpleNamespace(read=lambda size: "text")),
        lambda p: p.Parse(b"<r/>", 1.5),
    ],
    ids=["expat-error", "handler-error", "read-raises", "read-str", "float-isfinal"],
)
def test_parser_can_be_fed_again_after_a_failure(fail):
    p = tagwire.ParserCreate()
    with pytest.raises((tagwire.ExpatError, ZeroDivisionError, TypeError)):
        fail(p)
    # Whatever Expat makes of more input now, the parser is no longer busy.
    for call in (lambda: p.Parse(b"<r/>", True), lambda: p.ParseFile(io.BytesIO(b"<r/>"))):
        try:
            call()
        except tagwire.ExpatError:
            pass


def test_subparser_may_parse_inside_creator_handler():
    p = tagwire.ParserCreate()
    events = []
    refusals = []
    p.StartElementHandler = lambda name, attrs: events.append(name)

    def external(context, base, system_id, public_id):
        sub = p.ExternalEntityParserCreate(context)
        sub.StartElementHandler = lambda name, attrs: (
            events.append(name),
            refusals.append(refused_reentry(lambda: p.Parse(b"<x/>"))),
            refusals.append(refused_reentry(lambda: sub.Parse(b"<x/>"))),
        )
        assert sub.Parse(b"<inner/>", True) == 1
        return 1

    p.ExternalEntityRefHandler = external
    doc = b'<!DOCTYPE r [<!ENTITY e SYSTEM "e.xml">]><r>&e;<after/></r>'
    assert p.Parse(doc, True) == 1
    assert events == ["r", "inner", "after"]
    assert len(refusals) == 2
