"""Pull-style event streams: EventParser and iterparse.

The expected stream of every document is built from the handler interface (handlers for the
same events, buffer_text with a buffer larger than any text), so the two interfaces cannot
drift apart.
"""

import codecs
import gc
import inspect
import io
import os
import re
import weakref

import pytest

import tagwire

ALL_EVENTS = ("start", "end", "text", "comment", "pi")
NS_EVENTS = ALL_EVENTS + ("start-ns", "end-ns")
CHUNK_SIZES = [1, 7, 65536]


def handler_stream(doc, events, **options):
    """(stream, error): what the handler interface delivers for doc, as (event, value) pairs."""
    flags = {k: options.pop(k) for k in list(options) if k.endswith(("_attributes", "_prefixes"))}
    p = tagwire.ParserCreate(**options)
    for name, value in flags.items():
        setattr(p, name, value)
    p.buffer_text = True
    p.buffer_size = 1 << 20
    out = []
    handlers = {
        "start": ("StartElementHandler", lambda name, attrs: out.append(("start", (name, attrs)))),
        "end": ("EndElementHandler", lambda name: out.append(("end", name))),
        "text": ("CharacterDataHandler", lambda text: out.append(("text", text))),
        "comment": ("CommentHandler", lambda text: out.append(("comment", text))),
        "pi": ("ProcessingInstructionHandler", lambda t, d: out.append(("pi", (t, d)))),
        "start-ns": (
            "StartNamespaceDeclHandler",
            lambda prefix, uri: out.append(("start-ns", (prefix or "", uri))),
        ),
        "end-ns": ("EndNamespaceDeclHandler", lambda prefix: out.append(("end-ns", prefix or ""))),
    }
    for event in events:
        attribute, handler = handlers[event]
        setattr(p, attribute, handler)
    try:
        p.Parse(doc, True)
    except tagwire.ExpatError as e:
        p.buffer_text = False  # hands over the text read up to the error
        return out, (e.code, e.lineno, e.offset, str(e))
    return out, None


def pieces(doc, size):
    return [doc[i : i + size] for i in range(0, len(doc), size)]


def pulled_by_iterparse(doc, events, size, **options):
    out = []
    try:
        # Unpacked as loops do, so each pair is let go before the next (and may be reused).
        for event, value in tagwire.iterparse(io.BytesIO(doc), events, chunk_size=size, **options):
            out.append((event, value))
    except tagwire.ExpatError as e:
        return out, (e.code, e.lineno, e.offset, str(e))
    return out, None


def pulled_by_event_parser(doc, events, size, **options):
    p = tagwire.EventParser(events, **options)
    out = []
    try:
        for piece in pieces(doc, size):
            p.feed(piece)
            out.extend(p.read_events())
        p.close()
        out.extend(p.read_events())
    except tagwire.ExpatError as e:
        return out, (e.code, e.lineno, e.offset, str(e))
    return out, None


PULLERS = {"iterparse": pulled_by_iterparse, "EventParser": pulled_by_event_parser}

DTD = (
    b"<!DOCTYPE doc [<!ATTLIST doc d CDATA 'dflt' e CDATA #IMPLIED>"
    b"<!ENTITY ent 'in <b>entity</b> &#38;amp; text'>]>"
)

# (document, events, options)
DOCUMENTS = {
    "elements": (b"<doc a='1' b=\"2\"><e/><f x='y'>t</f></doc>", ("start", "end"), {}),
    "all-events": (
        b"<?xml version='1.0'?><!--before--><?top data?><doc>a<!--c-->b<?p x?>c"
        b"<![CDATA[<raw>]]>&amp;&#65;&#x42;<e>in</e>tail</doc><!--after-->",
        ALL_EVENTS,
        {},
    ),
    # Unreported events do not split the text around them.
    "text-across-unreported": (
        b"<doc>a<!--c-->b<?p x?>c<e/>d</doc>",
        ("end", "text"),
        {},
    ),
    "text-only": (b"<doc>one<e>two</e>three</doc>", ("text",), {}),
    "lines-and-refs": (b"<doc>\r\nx\ry\n&lt;z&gt;\r\n</doc>", ("start", "text"), {}),
    "entities": (DTD + b"<doc>x &ent; y</doc>", ALL_EVENTS, {}),
    "defaults": (DTD + b"<doc e='v'/>", ("start",), {}),
    "defaults-specified": (DTD + b"<doc e='v'/>", ("start",), {"specified_attributes": True}),
    "ordered": (
        DTD + b"<doc z='1' a='2' m='3'/>",
        ("start", "end"),
        {"ordered_attributes": True},
    ),
    "non-ascii": (
        "<d\u00e9 \u00e0='\u20ac'>caf\u00e9 \u4e2d\u6587 \U0001f600</d\u00e9>".encode(),
        ("start", "end", "text"),
        {},
    ),
    "latin-1": (
        b"<?xml version='1.0' encoding='iso-8859-1'?><doc a='\xe9'>\xe0 la\xff</doc>",
        ("start", "text"),
        {},
    ),
    "unknown-single-byte": (
        b"<?xml version='1.0' encoding='cp1252'?><doc>\x80 \x93q\x94</doc>",
        ("start", "text"),
        {},
    ),
    "forced-encoding": (b"<doc>\xe9</doc>", ("text",), {"encoding": "iso-8859-1"}),
    "namespaces": (
        b"<doc xmlns='urn:d' xmlns:p='urn:p'><p:e p:a='1' b='2'>t</p:e>"
        b"<f xmlns=''/></doc>",
        NS_EVENTS,
        {"namespace_separator": " "},
    ),
    "namespace-triplets": (
        b"<p:doc xmlns:p='urn:p' p:a='1'><p:e/></p:doc>",
        ("start", "end", "start-ns", "end-ns"),
        {"namespace_separator": "|", "namespace_prefixes": True},
    ),
    "empty-separator": (
        b"<doc xmlns='urn:d'><e/></doc>",
        ("start", "end", "start-ns"),
        {"namespace_separator": ""},
    ),
    "no-interning": (b"<doc><e a='1'/><e a='2'/></doc>", ("start", "end"), {"intern": None}),
    "long-text": (
        b"<doc>" + b"0123456789&amp;" * 12000 + b"<e/>" + b"x" * 70000 + b"</doc>",
        ("start", "end", "text"),
        {},
    ),
}


@pytest.mark.parametrize("size", CHUNK_SIZES)
@pytest.mark.parametrize("puller", sorted(PULLERS))
@pytest.mark.parametrize("case", sorted(DOCUMENTS))
def test_stream_equals_handler_events(case, puller, size):
    doc, events, options = DOCUMENTS[case]
    expected = handler_stream(doc, events, **options)
    assert expected[1] is None and expected[0]
    assert PULLERS[puller](doc, events, size, **options) == expected


@pytest.mark.parametrize("source", ["bytes", "str"])
def test_str_input_is_utf8(source):
    doc = "<doc>caf\u00e9 \U0001f600</doc>"
    p = tagwire.EventParser(("text",))
    for ch in doc:
        p.feed(ch if source == "str" else ch.encode())
    p.close()
    assert list(p.read_events()) == [("text", "caf\u00e9 \U0001f600")]


ERRORS = {
    "mismatched-tag": b"<doc><e>text</f></doc>",
    "unclosed": b"<doc><e a='1'>some text",
    "junk-after": b"<doc/>junk",
    "undefined-entity": b"<doc>before &nope; after</doc>",
    "bad-char-in-text": b"<doc>ok\x01</doc>",
    "invalid-utf8": b"<doc>ok \xff</doc>",
    "duplicate-attribute": b"<doc><e a='1' a='2'/></doc>",
    "unbound-prefix": b"<doc><p:e/></doc>",
    "no-element": b"",
    "second-line": b"<doc>\n  <e>\n  </doc>",
}


@pytest.mark.parametrize("size", CHUNK_SIZES)
@pytest.mark.parametrize("puller", sorted(PULLERS))
@pytest.mark.parametrize("case", sorted(ERRORS))
def test_error_after_preceding_events(case, puller, size):
    doc = ERRORS[case]
    options = {"namespace_separator": " "} if case == "unbound-prefix" else {}
    events = ("start", "end", "text")
    expected = handler_stream(doc, events, **options)
    assert expected[1] is not None
    assert PULLERS[puller](doc, events, size, **options) == expected


@pytest.mark.parametrize(
    "doc",
    [
        b"<?xml version='1.0' encoding='shift_jis'?><doc/>",
        b"<?xml version='1.0' encoding='x-no-such-codec'?><doc/>",
    ],
    ids=["multi-byte", "no-such-codec"],
)
@pytest.mark.parametrize("puller", sorted(PULLERS))
def test_encoding_refusals_as_parse_gives_them(doc, puller):
    with pytest.raises(Exception) as parsed:
        tagwire.ParserCreate().Parse(doc, True)
    with pytest.raises(type(parsed.value)) as pulled:
        PULLERS[puller](doc, ("start",), 7)
    assert str(pulled.value) == str(parsed.value)


def test_iteration_ends_after_the_error():
    it = tagwire.iterparse(io.BytesIO(b"<doc><e/><"))
    assert next(it) == ("start", ("doc", {}))
    assert next(it) == ("start", ("e", {}))
    assert next(it) == ("end", "e")
    with pytest.raises(tagwire.ExpatError):
        next(it)
    assert list(it) == []


def test_event_parser_after_an_error():
    p = tagwire.EventParser()
    p.feed(b"<doc><e/></f>")
    p.feed(b"<more/>")  # ignored: the error waits behind the events
    p.close()
    reader = p.read_events()
    assert [next(reader), next(reader), next(reader)] == [
        ("start", ("doc", {})),
        ("start", ("e", {})),
        ("end", "e"),
    ]
    with pytest.raises(tagwire.ExpatError) as info:
        next(reader)
    assert info.value.code == tagwire.errors.codes[tagwire.errors.XML_ERROR_TAG_MISMATCH]
    assert list(p.read_events()) == []
    for call in (lambda: p.feed(b"<x/>"), p.close):
        with pytest.raises(RuntimeError, match="stopped at an error"):
            call()


def test_event_names_and_names_are_shared_objects():
    intern = {}
    first = list(tagwire.iterparse(io.BytesIO(b"<doc><e/></doc>"), intern=intern))
    second = tagwire.EventParser()
    second.feed(b"<doc/>")
    second.close()
    (start,) = [pair for pair in second.read_events() if pair[0] == "start"]
    assert first[0][0] is first[1][0] is start[0]
    assert first[2][0] is first[3][0]
    assert first[0][1][0] is intern["doc"] is first[3][1]


class Name(str):
    pass


@pytest.mark.parametrize("make", ["".join, Name], ids=["built-at-run-time", "str-subclass"])
def test_event_names_need_not_be_the_literals(make):
    literals = ("start", "end")
    events = tuple(make(name) for name in literals)
    assert events == literals and events[0] is not literals[0]
    pairs = list(tagwire.iterparse(io.BytesIO(b"<doc/>"), events))
    assert pairs == [("start", ("doc", {})), ("end", "doc")]
    # Every pair still names its event with the one shared object.
    assert pairs[0][0] is literals[0] and pairs[1][0] is literals[1]


def test_intern_rules_follow_the_parser():
    names = {"doc": "doc-from-dict"}
    (start,) = tagwire.iterparse(io.BytesIO(b"<doc/>"), ("start",), intern=names)
    assert start == ("start", ("doc-from-dict", {}))
    no_intern = [v for _, v in tagwire.iterparse(io.BytesIO(b"<a><a/></a>"), ("end",), intern=None)]
    assert no_intern == ["a", "a"] and no_intern[0] is not no_intern[1]
    # Omitted, intern is a dictionary of each call's own: two streams share no name.
    ends = [list(tagwire.iterparse(io.BytesIO(b"<item/>"), ("end",)))[0][1] for _ in range(2)]
    assert ends == ["item", "item"] and ends[0] is not ends[1]


@pytest.mark.parametrize("change, expected", [
    (lambda names: names.__setitem__("a", "a-changed"), "a-changed"),
    (lambda names: names.pop("a"), "a"),
    (lambda names: names.__setitem__("other", "other"), "a"),
], ids=["replaced", "removed", "other-name-added"])
def test_end_names_follow_the_intern_dictionary_changed_inside_the_element(change, expected):
    names = {}
    p = tagwire.EventParser(intern=names)
    p.feed(b"<doc><a>")
    assert [pair for pair in p.read_events()][-1] == ("start", ("a", {}))
    change(names)
    p.feed(b"</a></doc>")
    p.close()
    ends = [value for event, value in p.read_events() if event == "end"]
    assert ends == [expected, "doc"]
    assert ends[0] is names["a"] and ends[1] is names["doc"]


def test_end_names_at_any_depth_are_the_interned_ones():
    depth = 100
    names = {}
    document = b"".join(b"<e%d>" % (i % 7) for i in range(depth)) + b"".join(
        b"</e%d>" % (i % 7) for i in reversed(range(depth)))
    pairs = list(tagwire.iterparse(io.BytesIO(document), intern=names))
    starts = [value[0] for event, value in pairs if event == "start"]
    ends = [value for event, value in pairs if event == "end"]
    assert ends == starts[::-1] == ["e%d" % (i % 7) for i in reversed(range(depth))]
    assert all(name is names[name] for name in ends)


def test_feed_while_reading_events():
    p = tagwire.EventParser(("end",))
    p.feed(b"<doc><a/>")
    seen = []
    for event, name in p.read_events():
        seen.append(name)
        if name == "a":
            p.feed(b"<b/>")
        elif name == "b":
            p.feed(b"</doc>")
            p.close()
    assert seen == ["a", "b", "doc"]


def test_events_left_unread_stay_queued():
    p = tagwire.EventParser()
    p.feed(b"<doc><a/><b/></doc>")
    first = p.read_events()
    assert next(first) == ("start", ("doc", {}))
    del first
    p.close()
    assert [pair[0] for pair in p.read_events()] == ["start", "end", "start", "end", "end"]


@pytest.mark.parametrize("call", ["feed", "close"])
def test_closed_parser_refuses(call):
    p = tagwire.EventParser()
    p.feed(b"<doc/>")
    p.close()
    with pytest.raises(RuntimeError, match="closed"):
        p.feed(b"<doc/>") if call == "feed" else p.close()
    assert list(p.read_events()) == [("start", ("doc", {})), ("end", "doc")]


def test_feed_takes_what_parse_takes():
    p = tagwire.EventParser(("start",))
    for piece in (bytearray(b"<doc>"), memoryview(b"<e/>"), "<f/>", b"</doc>"):
        p.feed(piece)
    with pytest.raises(TypeError):
        p.feed(5)
    with pytest.raises(UnicodeEncodeError):
        p.feed("\ud800")
    p.close()  # the refused pieces changed nothing
    assert [v[0] for _, v in p.read_events()] == ["doc", "e", "f"]


class Boolless:
    def __bool__(self):
        raise ZeroDivisionError


# Refused alike by EventParser(*args, **kwargs) and iterparse(source, *args, **kwargs).
BAD_ARGUMENTS = [
    ((("start", "nope"),), {}, ValueError, "unknown event 'nope'"),
    ((("start-ns",),), {}, ValueError, "event 'start-ns' needs a namespace_separator"),
    ((("end-ns",),), {"namespace_separator": None}, ValueError, "'end-ns'"),
    (("start",), {}, TypeError, "not a str"),
    (((b"start",),), {}, TypeError, "must be str, not bytes"),
    ((5,), {}, TypeError, "not iterable"),
    ((), {"nope": 1}, TypeError, "'nope' is an invalid keyword argument for {f}()"),
    ((), {"namespace_separator": "ab"}, ValueError, "namespace_separator must be at most one"),
    ((), {"encoding": 5}, TypeError, "{f}() argument 'encoding' must be str or None, not int"),
    ((), {"intern": []}, TypeError, "intern must be a dictionary"),
    ((), {"ordered_attributes": Boolless()}, ZeroDivisionError, ""),
]


@pytest.mark.parametrize("args, kwargs, exc, message", BAD_ARGUMENTS)
@pytest.mark.parametrize("entry", ["EventParser", "iterparse"])
def test_bad_arguments(entry, args, kwargs, exc, message):
    lead = () if entry == "EventParser" else (io.BytesIO(b"<doc/>"),)
    with pytest.raises(exc, match=re.escape(message.format(f=entry)) or None):
        getattr(tagwire, entry)(*lead, *args, **kwargs)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: tagwire.EventParser((), chunk_size=5), TypeError, "'chunk_size' is an invalid"),
        (lambda: tagwire.EventParser((), ()), TypeError, "at most 1 argument, got 2"),
        (lambda: tagwire.EventParser((), events=()), TypeError,
         "argument for EventParser() given by name ('events') and position (1)"),
        (lambda: tagwire.iterparse(io.BytesIO(), (), ()), TypeError, "at most 2 arguments, got 3"),
        (lambda: tagwire.iterparse(io.BytesIO(), source=io.BytesIO()), TypeError,
         "argument for iterparse() given by name ('source') and position (1)"),
        (lambda: tagwire.iterparse(), TypeError, "missing required argument 'source'"),
        (lambda: tagwire.iterparse(io.BytesIO(), chunk_size=0), ValueError, "greater than zero"),
        (lambda: tagwire.iterparse(io.BytesIO(), chunk_size=1.5), TypeError, "must be an integer"),
        (lambda: tagwire.iterparse(io.BytesIO(), chunk_size=2**70), OverflowError, ""),
        (lambda: tagwire.iterparse(b"<doc/>"), TypeError, "file name or have a read() method"),
        (lambda: tagwire.iterparse(5), TypeError, "not int"),
    ],
)
def test_bad_positions_and_sources(call, exc, message):
    with pytest.raises(exc, match=re.escape(message) or None):
        call()


class SameName(str):
    """A keyword that spells another one but is a distinct dictionary key."""

    def __hash__(self):
        return 12345

    def __eq__(self, other):
        return self is other


@pytest.mark.parametrize("name", ["events", "encoding", "intern", "alloc_tracker_activation_threshold"])
@pytest.mark.parametrize("entry", ["EventParser", "iterparse"])
def test_one_keyword_given_twice_by_name(entry, name):
    lead = () if entry == "EventParser" else (io.BytesIO(b"<doc/>"),)
    with pytest.raises(TypeError) as caught:
        getattr(tagwire, entry)(*lead, **{SameName(name): None, name: None})
    assert str(caught.value) == f"{entry}() got multiple values for argument '{name}'"


@pytest.fixture
def opened(monkeypatch):
    """Files that iterparse opens from a name."""
    files = []
    real_open = io.open

    def recording_open(name, mode="r", *args, **kwargs):
        f = real_open(name, mode, *args, **kwargs)
        if mode == "rb":
            files.append(f)
        return f

    monkeypatch.setattr(io, "open", recording_open)
    return files


DOC = b"<doc><e a='1'>text</e><e/></doc>"


@pytest.mark.parametrize("kind", ["str", "pathlike", "bytes-pathlike"])
def test_file_name_source(tmp_path, opened, kind):
    path = tmp_path / "doc.xml"
    path.write_bytes(DOC)
    source = {"str": str(path), "pathlike": path, "bytes-pathlike": BytesPath(os.fsencode(path))}[kind]
    it = tagwire.iterparse(source, ("start", "end", "text"), chunk_size=5)
    assert list(it) == handler_stream(DOC, ("start", "end", "text"))[0]
    assert len(opened) == 1 and opened[0].closed


class BytesPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("how", ["dropped", "error", "read-error", "collected"])
def test_opened_file_is_closed(tmp_path, opened, how):
    path = tmp_path / "doc.xml"
    path.write_bytes(b"<doc><e/>" + b"<e/>" * 1000 + (b"<" if how == "error" else b"</doc>"))
    it = tagwire.iterparse(str(path), chunk_size=16)
    next(it)
    assert not opened[0].closed
    if how == "dropped":
        del it
    elif how == "error":
        with pytest.raises(tagwire.ExpatError):
            list(it)
    elif how == "read-error":
        opened[0].close()  # the next read raises ValueError
        with pytest.raises(ValueError):
            list(it)
    else:
        holder = [it]
        holder.append(holder)  # a cycle only the collector frees
        del it, holder
        gc.collect()
    assert opened[0].closed


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        tagwire.iterparse(str(tmp_path / "missing.xml"))


def test_text_file_source():
    doc = "<doc>caf\u00e9</doc>"
    assert list(tagwire.iterparse(io.StringIO(doc), ("text",), chunk_size=3)) == [
        ("text", "caf\u00e9")
    ]


class Boom(Exception):
    pass


class Source:
    """A read() that returns `first`, then whatever `then` gives."""

    def __init__(self, then, first=b"<doc><e/>"):
        self.calls = []
        self.first = first
        self.then = then

    def read(self, size):
        self.calls.append(size)
        if len(self.calls) == 1:
            return self.first
        return self.then(self)


def raise_boom(source):
    raise Boom


MISBEHAVING = {
    "raises": (raise_boom, Boom, ""),
    "int": (lambda s: 5, TypeError, "did not return bytes or str .type=int."),
    "none": (lambda s: None, TypeError, "type=NoneType"),
    "list": (lambda s: [b"<e/>"], TypeError, "type=list"),
}


@pytest.mark.parametrize("case", sorted(MISBEHAVING))
def test_misbehaving_source(case):
    then, exc, message = MISBEHAVING[case]
    source = Source(then)
    it = tagwire.iterparse(source, chunk_size=16)
    assert next(it) == ("start", ("doc", {}))
    assert next(it) == ("start", ("e", {}))
    assert next(it) == ("end", "e")
    with pytest.raises(exc, match=message or None):
        next(it)
    assert list(it) == [] and len(source.calls) == 2


GREEDY_DOC = b"<doc>" + b"<e a='1'>t\xc3\xa9xt</e><!--c-->" * 2000 + b"</doc>"
# What a read() that ignores the size asked for gives, call by call, before the end.
GREEDY = {
    "whole": [GREEDY_DOC],
    "whole-str": [GREEDY_DOC.decode()],
    "bytearray": [bytearray(GREEDY_DOC)],
    "uneven": [GREEDY_DOC[:5], GREEDY_DOC[5:20001], GREEDY_DOC[20001:]],
    "uneven-str": [GREEDY_DOC.decode()[:7], GREEDY_DOC.decode()[7:]],
}


@pytest.mark.parametrize("case", sorted(GREEDY))
def test_read_that_returns_more_than_asked_is_taken_whole(case):
    pieces = list(GREEDY[case])
    end = pieces[0][:0]
    asked = []

    def read(size):
        asked.append(size)
        return pieces.pop(0) if pieces else end

    source = type("Greedy", (), {"read": staticmethod(read)})()
    got = list(tagwire.iterparse(source, ALL_EVENTS, chunk_size=16))
    assert got == list(tagwire.iterparse(io.BytesIO(GREEDY_DOC), ALL_EVENTS))
    assert asked == [16] * (len(GREEDY[case]) + 1)


def test_read_error_propagates_unchanged():
    error = Boom("the very one")

    def fail(source):
        raise error

    with pytest.raises(Boom) as info:
        list(tagwire.iterparse(Source(fail)))
    assert info.value is error


def test_read_that_advances_its_own_iterator():
    def reenter(source):
        with pytest.raises(RuntimeError, match="while another call is using it"):
            next(it)
        return b""

    it = tagwire.iterparse(Source(reenter, first=b"<doc/>"))
    assert list(it) == [("start", ("doc", {})), ("end", "doc")]


def test_read_that_feeds_behind_the_iterator():
    # A read() that finds the iterator's parser (only the collector shows it) and feeds it
    # adds to the document; nothing breaks.
    def sneak(source):
        (parser,) = [o for o in gc.get_referents(it) if type(o) is tagwire.EventParser]
        if len(source.calls) > 2:
            return b""
        parser.feed(b"<sneaked/>")
        return b"</doc>"

    it = tagwire.iterparse(Source(sneak), ("end",))
    assert list(it) == [("end", "e"), ("end", "sneaked"), ("end", "doc")]


def test_empty_read_ends_the_input():
    chunks = iter([bytearray(b"<doc>"), b"", b"<e/></doc>"])

    class Reader:
        def read(self, size):
            return next(chunks, b"")

    # An empty chunk ends the input.
    with pytest.raises(tagwire.ExpatError, match="no element found"):
        list(tagwire.iterparse(Reader()))


def test_stream_over_the_chunk_size_stays_in_chunks():
    sizes = []

    class Endless:
        def read(self, size):
            sizes.append(size)
            if len(sizes) == 1:
                return b"<doc>"
            return b"<e/>" * 100 if len(sizes) < 50 else b"</doc>" if len(sizes) == 50 else b""

    it = tagwire.iterparse(Endless(), ("end",), chunk_size=400)
    assert sum(1 for _ in it) == 48 * 100 + 1
    assert set(sizes) == {400}


class Holder:
    """Something the collector must free, reachable only through a cycle."""


def test_cycles_are_collected():
    marker = Holder()
    alive = weakref.ref(marker)
    intern = {"marker": marker}
    p = tagwire.EventParser(intern=intern)
    intern["parser"] = p
    p.feed(b"<doc>")
    reader = p.read_events()
    intern["reader"] = reader

    source = Source(lambda s: b"")
    source.marker = Holder()
    source_alive = weakref.ref(source.marker)
    source.it = tagwire.iterparse(source)
    next(source.it)

    del marker, intern, p, reader, source
    gc.collect()
    assert alive() is None and source_alive() is None
    assert gc.garbage == []


def handed_out_starts(how, doc, **options):
    """The tuple values of doc's events as the stream hands them out, and whether the
    collector tracked each while it waited in the queue."""
    p = tagwire.EventParser(NS_EVENTS, namespace_separator=" ", **options)
    p.feed(doc)
    queued = [gc.is_tracked(value) for value in gc.get_referents(p) if type(value) is tuple]
    if how == "read_events":
        pairs = list(p.read_events())
    else:
        pairs = list(tagwire.iterparse(io.BytesIO(doc), NS_EVENTS, namespace_separator=" ",
                                       **options))
    return [value for event, value in pairs if event in ("start", "pi", "start-ns")], queued


@pytest.mark.parametrize("how", ["read_events", "iterparse"])
@pytest.mark.parametrize("lazy", [False, True])
def test_queued_tuples_are_untracked_and_handed_out_tracked(how, lazy):
    doc = b"<?t d?><doc xmlns:x='urn:x'><e a='1' b='2'/><x:e/></doc>"
    values, queued = handed_out_starts(how, doc, lazy_attributes=lazy)
    # Waiting in the queue, a tuple of strings and an untracked mapping is nothing the
    # collector needs to walk; once out, its reader may put it in a cycle. A dict of strings
    # is untracked up to CPython 3.13, tracked from 3.14 on: a tuple holding one is too.
    assert queued == [isinstance(value[1], dict) and gc.is_tracked(value[1]) for value in values]
    assert len(values) == 5 and all(gc.is_tracked(value) for value in values)


@pytest.mark.parametrize("how", ["read_events", "iterparse"])
def test_handed_out_start_can_be_part_of_a_collected_cycle(how):
    (start,), _ = handed_out_starts(how, b"<doc a='1'/>")
    marker = Holder()
    alive = weakref.ref(marker)
    # start -> its attributes -> marker -> start: a cycle only the collector can free.
    marker.start = start
    start[1]["marker"] = marker
    del marker, start
    gc.collect()
    assert alive() is None
    assert gc.garbage == []


def test_queued_start_whose_name_leads_back_to_the_parser_is_collected():
    # An intern dictionary of the program's may name an element with any object: this one
    # holds the parser whose queue holds the start naming it.
    name = Holder()
    alive = weakref.ref(name)
    p = tagwire.EventParser(intern={"doc": name})
    name.parser = p
    p.feed(b"<doc>")
    del name, p
    gc.collect()
    assert alive() is None
    assert gc.garbage == []


def test_dropping_parsers_half_way():
    p = tagwire.EventParser(ALL_EVENTS)
    p.feed(b"<doc>text that waits<e>")
    reader = p.read_events()
    next(reader)
    del p
    assert next(reader) == ("text", "text that waits")
    del reader
    it = tagwire.iterparse(io.BytesIO(DOC), chunk_size=3)
    next(it)
    del it


def test_module_exposes_the_entry_points():
    assert type(tagwire.EventParser()) is tagwire.EventParser
    with pytest.raises(TypeError):

        class Sub(tagwire.EventParser):
            pass

    it = tagwire.iterparse(io.BytesIO(b"<doc/>"))
    assert iter(it) is it
    reader = tagwire.EventParser().read_events()
    assert iter(reader) is reader


class Collider:
    """An intern dictionary key that compares with the str of the same hash by raising."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        raise LookupError(self.text)


# A conversion that fails stops the event's conversions, as a handler's arguments stop, so
# that no Python code (here the next key comparison) runs with its exception pending.
@pytest.mark.parametrize(
    "doc, events, colliding, first",
    [
        (b"<d xmlns:p='urn:p'/>", ("start-ns",), ("p", "urn:p"), "p"),
        (b"<d xmlns:p='urn:p'/>", ("start-ns",), ("urn:p",), "urn:p"),
        (b"<?t x?><d/>", ("pi",), ("t",), "t"),
        (b"<d a='1'/>", ("start",), ("a", "d"), "a"),
        (b"<d a='1'/>", ("start",), ("d",), "d"),
    ],
)
def test_failed_conversion_ends_the_event(doc, events, colliding, first):
    separator = " " if "start-ns" in events else None
    p = tagwire.EventParser(events, namespace_separator=separator,
                            intern={Collider(name): None for name in colliding})
    p.feed(doc)
    with pytest.raises(LookupError) as info:
        list(p.read_events())
    assert info.value.args == (first,)


def test_feed_while_another_call_feeds_is_refused():
    # A codec's search function runs inside feed(); so might another thread, while a
    # conversion runs Python code.
    p = tagwire.EventParser()
    refusals = []

    def search(name):
        if name.replace("-", "_") == "x_feeds_again":
            for call in (lambda: p.feed(b"<x/>"), p.close):
                with pytest.raises(RuntimeError) as info:
                    call()
                refusals.append(str(info.value))
        return None

    codecs.register(search)
    try:
        p.feed(b"<?xml version='1.0' encoding='x-feeds-again'?><doc/>")
    finally:
        if hasattr(codecs, "unregister"):
            codecs.unregister(search)
    assert refusals == ["cannot feed an EventParser while another call is using this parser"] * 2
    with pytest.raises(LookupError):  # no codec at all: the document fails
        list(p.read_events())


# help() and inspect read the event streams' signatures, whose intern default shows as a new
# dictionary, which the docstring says is one for each call. ParserCreate keeps the form it
# has always had, which inspect cannot read.
@pytest.mark.parametrize("name, readable", [
    ("iterparse", True), ("EventParser", True), ("ParserCreate", False)])
def test_signatures(name, readable):
    entry = getattr(tagwire, name)
    if not readable:
        assert "intern=<unrepresentable>" in entry.__text_signature__
        with pytest.raises(ValueError):
            inspect.signature(entry)
        return
    parameters = inspect.signature(entry).parameters
    assert parameters["intern"].default == {}
    assert "intern={} stands for a new dict for each call" in entry.__doc__
    assert parameters["intern"].kind is inspect.Parameter.KEYWORD_ONLY
    assert parameters["events"].default == ("start", "end")
    # The signature tells the truth: every default it shows is accepted as given.
    defaults = {key: p.default for key, p in parameters.items() if p.default is not p.empty}
    assert {"alloc_tracker_activation_threshold", "lazy_attributes", "max_depth"} <= defaults.keys()
    source = () if name == "EventParser" else (io.BytesIO(b"<a/>"),)
    list(entry(*source, **defaults) if source else entry(**defaults).read_events())
