"""Handler attributes and what every event hands to its handler."""

import codecs
import gc
import sys
import traceback

import pytest

import tagwire
from conftest import HANDLER_NAMES, Recorder, joined

BASE = "http://example.org/base/"
PE_ALWAYS = 2  # XML_PARAM_ENTITY_PARSING_ALWAYS

def same(got, want):
    """Equal, and of exactly the same types all the way down (1 is not True, a list is not a tuple)."""
    if type(got) is not type(want):
        return False
    if isinstance(want, (tuple, list)):
        return len(got) == len(want) and all(same(g, w) for g, w in zip(got, want))
    if isinstance(want, dict):
        return list(got.items()) == list(want.items()) and all(
            same(got[k], want[k]) for k in want
        )
    return got == want


def handlers_left(parser):
    return [name for name in HANDLER_NAMES if getattr(parser, name) is not None]


def set_base(parser):
    parser.SetBase(BASE)


def pe_always(parser):
    parser.SetParamEntityParsing(PE_ALWAYS)


NS = {"namespace_separator": " "}
NS_DOC = b'<doc xmlns="http://d" xmlns:p="http://p"><p:e p:a="1" b="2"/></doc>'
DTD_DECLS = (
    b"<!DOCTYPE doc [\n"
    b'<!NOTATION n SYSTEM "nsys">\n'
    b'<!NOTATION n2 PUBLIC "npub">\n'
    b'<!NOTATION n3 PUBLIC "p3" "s3">\n'
    b'<!ENTITY i "val&#38;ue">\n'
    b'<!ENTITY x SYSTEM "x.xml">\n'
    b'<!ENTITY u PUBLIC "upub" "u.bin" NDATA n>\n'
    b'<!ENTITY u2 SYSTEM "u2.bin" NDATA n2>\n'
    b'<!ENTITY % p "pv">\n'
    b"]><doc/>"
)
EXT_REFS = (
    b'<!DOCTYPE doc [<!ENTITY e SYSTEM "e.xml"><!ENTITY f PUBLIC "fpub" "f.xml">]>'
    b"<doc>&e;<x/>&f;</doc>"
)
CDATA_DOC = b"<doc><![CDATA[x]]><![CDATA[]]></doc>"
DEFAULT_DOC = b'<!DOCTYPE doc [<!ENTITY e "v">]>\n<doc a="1">&e;<!--c--></doc>\n'

# (handler attribute, document, expected argument tuples, ParserCreate arguments, setup)
EVENT_CASES = [
    pytest.param(
        "StartElementHandler",
        b'<doc x="1" y="2"><e/></doc>',
        [("doc", {"x": "1", "y": "2"}), ("e", {})],
        {},
        None,
        id="StartElement",
    ),
    pytest.param(
        "StartElementHandler",
        NS_DOC,
        [("http://d doc", {}), ("http://p e", {"http://p a": "1", "b": "2"})],
        NS,
        None,
        id="StartElement-namespaces",
    ),
    pytest.param(
        "EndElementHandler", b"<doc><e/></doc>", [("e",), ("doc",)], {}, None, id="EndElement"
    ),
    pytest.param(
        "EndElementHandler", NS_DOC, [("http://p e",), ("http://d doc",)], NS, None,
        id="EndElement-namespaces",
    ),
    pytest.param(
        "ProcessingInstructionHandler",
        b"<?pi data  here ?><doc><?pi2?></doc>",
        [("pi", "data  here "), ("pi2", "")],
        {},
        None,
        id="ProcessingInstruction",
    ),
    pytest.param(
        "CharacterDataHandler",
        b'<!DOCTYPE doc [<!ENTITY i "ent">]>'
        b'<doc a="no">a&amp;b<![CDATA[<c>]]>&#x263A;\xc3\xa9\r\nz&i;</doc>',
        [("a&b<c>\u263a\u00e9\nzent",)],
        {},
        None,
        id="CharacterData",
    ),
    pytest.param(
        "UnparsedEntityDeclHandler",
        DTD_DECLS,
        [("u", BASE, "u.bin", "upub", "n"), ("u2", BASE, "u2.bin", None, "n2")],
        {},
        set_base,
        id="UnparsedEntityDecl",
    ),
    pytest.param(
        "UnparsedEntityDeclHandler",
        DTD_DECLS,
        [("u", None, "u.bin", "upub", "n"), ("u2", None, "u2.bin", None, "n2")],
        {},
        None,
        id="UnparsedEntityDecl-no-base",
    ),
    pytest.param(
        "NotationDeclHandler",
        DTD_DECLS,
        [("n", BASE, "nsys", None), ("n2", BASE, None, "npub"), ("n3", BASE, "s3", "p3")],
        {},
        set_base,
        id="NotationDecl",
    ),
    pytest.param(
        "StartNamespaceDeclHandler",
        NS_DOC,
        [(None, "http://d"), ("p", "http://p")],
        NS,
        None,
        id="StartNamespaceDecl",
    ),
    pytest.param(
        "EndNamespaceDeclHandler", NS_DOC, [("p",), (None,)], NS, None, id="EndNamespaceDecl"
    ),
    pytest.param(
        "CommentHandler",
        b"<!-- a --><doc><!--b\xc3\xa9--></doc><!---->",
        [(" a ",), ("b\u00e9",), ("",)],
        {},
        None,
        id="Comment",
    ),
    pytest.param("StartCdataSectionHandler", CDATA_DOC, [(), ()], {}, None, id="StartCdataSection"),
    pytest.param("EndCdataSectionHandler", CDATA_DOC, [(), ()], {}, None, id="EndCdataSection"),
    pytest.param(
        "DefaultHandler", DEFAULT_DOC, [(DEFAULT_DOC.decode(),)], {}, None, id="Default"
    ),
    pytest.param(
        "DefaultHandlerExpand",
        DEFAULT_DOC,
        [(DEFAULT_DOC.decode().replace("&e;", "v"),)],
        {},
        None,
        id="DefaultHandlerExpand",
    ),
    pytest.param(
        "NotStandaloneHandler",
        b'<?xml version="1.0" standalone="no"?><!DOCTYPE doc SYSTEM "d.dtd"><doc/>',
        [()],
        {},
        None,
        id="NotStandalone",
    ),
    pytest.param(
        "ExternalEntityRefHandler",
        EXT_REFS,
        [("e", BASE, "e.xml", None), ("f", BASE, "f.xml", "fpub")],
        {},
        set_base,
        id="ExternalEntityRef",
    ),
    pytest.param(
        "ExternalEntityRefHandler",
        b'<!DOCTYPE doc SYSTEM "d.dtd"><doc/>',
        [(None, None, "d.dtd", None)],
        {},
        pe_always,
        id="ExternalEntityRef-dtd",
    ),
    pytest.param(
        "StartDoctypeDeclHandler",
        b'<!DOCTYPE doc PUBLIC "pub" "sys"><doc/>',
        [("doc", "sys", "pub", 0)],
        {},
        None,
        id="StartDoctypeDecl-external",
    ),
    pytest.param(
        "StartDoctypeDeclHandler",
        b"<!DOCTYPE doc [<!ELEMENT doc EMPTY>]><doc/>",
        [("doc", None, None, 1)],
        {},
        None,
        id="StartDoctypeDecl-internal",
    ),
    pytest.param(
        "EndDoctypeDeclHandler",
        b'<!DOCTYPE doc SYSTEM "sys" [<!ELEMENT doc EMPTY>]><doc/>',
        [()],
        {},
        None,
        id="EndDoctypeDecl",
    ),
    pytest.param(
        "EntityDeclHandler",
        DTD_DECLS,
        [
            ("i", 0, "val&ue", BASE, None, None, None),
            ("x", 0, None, BASE, "x.xml", None, None),
            ("u", 0, None, BASE, "u.bin", "upub", "n"),
            ("u2", 0, None, BASE, "u2.bin", None, "n2"),
            ("p", 1, "pv", BASE, None, None, None),
        ],
        {},
        set_base,
        id="EntityDecl",
    ),
    pytest.param(
        "XmlDeclHandler",
        b'<?xml version="1.0" encoding="utf-8" standalone="yes"?><doc/>',
        [("1.0", "utf-8", 1)],
        {},
        None,
        id="XmlDecl",
    ),
    pytest.param(
        "XmlDeclHandler",
        b'<?xml version="1.0" standalone="no"?><doc/>',
        [("1.0", None, 0)],
        {},
        None,
        id="XmlDecl-no-encoding",
    ),
    pytest.param(
        "XmlDeclHandler", b'<?xml version="1.0"?><doc/>', [("1.0", None, -1)], {}, None,
        id="XmlDecl-minimal",
    ),
    pytest.param(
        "ElementDeclHandler",
        b"<!DOCTYPE doc [<!ELEMENT doc (#PCDATA|a)*><!ELEMENT a EMPTY>]><doc/>",
        [("doc", (3, 2, None, ((4, 0, "a", ()),))), ("a", (1, 0, None, ()))],
        {},
        None,
        id="ElementDecl",
    ),
    pytest.param(
        "AttlistDeclHandler",
        b"<!DOCTYPE doc [<!ATTLIST doc a CDATA #IMPLIED b (x|y) 'x' c ID #REQUIRED"
        b' d CDATA #FIXED "f">]><doc c="1"/>',
        [
            ("doc", "a", "CDATA", None, 0),
            ("doc", "b", "(x|y)", "x", 0),
            ("doc", "c", "ID", None, 1),
            ("doc", "d", "CDATA", "f", 1),
        ],
        {},
        None,
        id="AttlistDecl",
    ),
    pytest.param(
        "SkippedEntityHandler",
        b'<!DOCTYPE doc SYSTEM "d.dtd"><doc>&e;</doc>',
        [("e", 0)],
        {},
        None,
        id="SkippedEntity",
    ),
    pytest.param(
        "SkippedEntityHandler",
        b"<!DOCTYPE doc [%q;]><doc/>",
        [("q", 1)],
        {},
        pe_always,
        id="SkippedEntity-parameter",
    ),
]


def make_parser(create, setup):
    parser = tagwire.ParserCreate(**create)
    if setup is not None:
        setup(parser)
    return parser


# ---------------------------------------------------------------------------------------------
# The attributes themselves


def test_names_are_the_type_attributes():
    for name in HANDLER_NAMES:
        assert hasattr(tagwire.XMLParserType, name), name


@pytest.mark.parametrize("name", HANDLER_NAMES)
def test_new_parser_reads_none(parser, name):
    assert getattr(parser, name) is None


@pytest.mark.parametrize("name", HANDLER_NAMES)
def test_assign_reads_back_the_same_object(parser, name):
    def handler(*args):
        pass

    setattr(parser, name, handler)
    assert getattr(parser, name) is handler
    # Only this slot changed.
    assert handlers_left(parser) == [name]
    setattr(parser, name, None)
    assert getattr(parser, name) is None


@pytest.mark.parametrize("name", HANDLER_NAMES)
def test_delete_is_refused_and_keeps_the_handler(parser, name):
    def handler(*args):
        pass

    with pytest.raises(RuntimeError, match="^Cannot delete attribute$"):
        delattr(parser, name)
    assert getattr(parser, name) is None
    setattr(parser, name, handler)
    with pytest.raises(RuntimeError, match="^Cannot delete attribute$"):
        delattr(parser, name)
    assert getattr(parser, name) is handler


def test_one_object_in_every_slot_holds_one_reference_per_slot(parser):
    def handler(*args):
        pass

    before = sys.getrefcount(handler)
    for name in HANDLER_NAMES:
        setattr(parser, name, handler)
    assert sys.getrefcount(handler) == before + len(HANDLER_NAMES)
    assert all(getattr(parser, name) is handler for name in HANDLER_NAMES)
    for name in HANDLER_NAMES:
        setattr(parser, name, None)
    assert sys.getrefcount(handler) == before


def test_replacing_a_handler_releases_the_old_one(parser):
    def old(*args):
        pass

    before = sys.getrefcount(old)
    parser.CommentHandler = old
    parser.CommentHandler = print
    assert sys.getrefcount(old) == before


def test_assigned_none_means_no_more_calls(feed, parser):
    rec = Recorder(parser, names=("CommentHandler",))
    parser.CommentHandler = None
    feed(parser, b"<doc><!--x--></doc>")
    assert rec.calls == []


# ---------------------------------------------------------------------------------------------
# What each event delivers


@pytest.mark.parametrize("name, doc, expected, create, setup", EVENT_CASES)
def test_event_arguments(feed, name, doc, expected, create, setup):
    parser = make_parser(create, setup)
    rec = Recorder(parser, names=(name,))
    feed(parser, doc)
    got = [args for _, args in joined(rec.calls)]
    assert got == expected
    assert same(got, expected), got


def test_all_handlers_together_keep_document_order(feed):
    doc = (
        b'<?xml version="1.0" encoding="utf-8"?>\n'
        b"<!DOCTYPE doc [<!ELEMENT doc ANY><!ATTLIST doc a CDATA 'd'>]>\n"
        b"<doc>t<!--c--><?p d?><![CDATA[x]]></doc>"
    )
    parser = tagwire.ParserCreate()
    rec = Recorder(parser)
    feed(parser, doc)
    events = [event for event, _ in joined(rec.calls) if not event.startswith("Default")]
    assert events == [
        "XmlDecl",
        "StartDoctypeDecl",
        "ElementDecl",
        "AttlistDecl",
        "EndDoctypeDecl",
        "StartElement",
        "CharacterData",
        "Comment",
        "ProcessingInstruction",
        "StartCdataSection",
        "CharacterData",
        "EndCdataSection",
        "EndElement",
    ]


# ---------------------------------------------------------------------------------------------
# A handler that fails

# handler attribute -> (event name in the traceback, line)
EVENT_SITES = {
    "StartElementHandler": ("StartElement", 423),
    "EndElementHandler": ("EndElement", 475),
    "ProcessingInstructionHandler": ("ProcessingInstruction", 479),
    "CharacterDataHandler": ("CharacterData", 288),
    "UnparsedEntityDeclHandler": ("UnparsedEntityDecl", 485),
    "NotationDeclHandler": ("NotationDecl", 625),
    "StartNamespaceDeclHandler": ("StartNamespaceDecl", 635),
    "EndNamespaceDeclHandler": ("EndNamespaceDecl", 642),
    "CommentHandler": ("Comment", 647),
    "StartCdataSectionHandler": ("StartCdataSection", 651),
    "EndCdataSectionHandler": ("EndCdataSection", 655),
    "DefaultHandler": ("Default", 659),
    "DefaultHandlerExpand": ("DefaultHandlerExpand", 663),
    "NotStandaloneHandler": ("NotStandalone", 668),
    "ExternalEntityRefHandler": ("ExternalEntityRef", 672),
    "StartDoctypeDeclHandler": ("StartDoctypeDecl", 687),
    "EndDoctypeDeclHandler": ("EndDoctypeDecl", 695),
    "EntityDeclHandler": ("EntityDecl", 497),
    "XmlDeclHandler": ("XmlDecl", 514),
    "ElementDeclHandler": ("ElementDecl", 589),
    "AttlistDeclHandler": ("AttlistDecl", 604),
    "SkippedEntityHandler": ("SkippedEntity", 617),
}

# The first document of the event table for each handler.
FIRST_CASE = {}
for _case in EVENT_CASES:
    FIRST_CASE.setdefault(_case.values[0], _case.values)
assert sorted(FIRST_CASE) == sorted(HANDLER_NAMES) == sorted(EVENT_SITES)


class Boom(Exception):
    pass


def module_entry(exc, handler_name):
    """The traceback entry just before the handler's own frame (the last one if there is none)."""
    entries = traceback.extract_tb(exc.__traceback__)
    names = [entry.name for entry in entries]
    index = names.index(handler_name) - 1 if handler_name in names else len(entries) - 1
    return entries[index]


def assert_stopped(parser):
    """Every handler is gone and Expat will not resume, whatever is assigned now."""
    assert handlers_left(parser) == []
    rec = Recorder(parser)
    with pytest.raises(tagwire.ExpatError) as info:
        parser.Parse(b"<more/>", True)
    assert info.value.code == 36  # XML_ERROR_FINISHED
    assert rec.calls == []


@pytest.mark.parametrize("name", HANDLER_NAMES)
def test_raising_handler_stops_the_parse_with_a_traceback_entry(feed, name):
    _, doc, _, create, setup = FIRST_CASE[name]
    parser = make_parser(create, setup)
    calls = []
    error = Boom("from the handler")

    def failing_handler(*args):
        calls.append(args)
        raise error

    setattr(parser, name, failing_handler)
    with pytest.raises(Boom) as info:
        feed(parser, doc)
    assert info.value is error
    assert len(calls) == 1
    event, line = EVENT_SITES[name]
    entry = module_entry(info.value, "failing_handler")
    assert (entry.name, entry.lineno) == (event, line)
    assert entry.filename.replace("\\", "/").endswith("Modules/tagwire.cpp")
    assert_stopped(parser)


def test_references_are_kept_balanced(feed):
    names = {}
    calls = []

    def start(name, attrs):
        calls.append(name)
        if name == "stop":
            raise Boom

    counts = sys.getrefcount(names), sys.getrefcount(start)
    parser = tagwire.ParserCreate(intern=names)
    parser.StartElementHandler = start
    feed(parser, b"<doc>" + b"<e a='1'/>" * 50 + b"</doc>")
    assert sys.getrefcount(start) == counts[1] + 1
    assert len(calls) == 51
    parser = tagwire.ParserCreate(intern=names)
    parser.StartElementHandler = start
    with pytest.raises(Boom):
        feed(parser, b"<doc><stop/></doc>")
    # The failure emptied the slot; only the intern dictionary is still held.
    assert sys.getrefcount(start) == counts[1]
    del parser
    assert sys.getrefcount(names) == counts[0]


@pytest.mark.parametrize("name", ["StartElementHandler", "CommentHandler", "EndElementHandler"])
def test_non_callable_handler_fails_at_its_event(feed, name):
    _, doc, _, create, setup = FIRST_CASE[name]
    parser = make_parser(create, setup)
    setattr(parser, name, 42)
    assert getattr(parser, name) == 42
    with pytest.raises(TypeError, match="not callable") as info:
        feed(parser, doc)
    # There is no handler frame, so the event's entry is the last one.
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert (entry.name, entry.lineno) == EVENT_SITES[name]
    assert_stopped(parser)


def test_later_handlers_are_not_called_after_a_failure(feed):
    parser = tagwire.ParserCreate()
    rec = Recorder(parser)

    def fail(*args):
        raise Boom

    parser.CommentHandler = fail
    with pytest.raises(Boom):
        feed(parser, b"<doc><a/><!--x--><b/>text<?pi?></doc>")
    assert [event for event, _ in rec.calls] == ["StartElement", "StartElement", "EndElement"]


# ---------------------------------------------------------------------------------------------
# The two events whose result goes back to Expat

NOT_STANDALONE_DOC = FIRST_CASE["NotStandaloneHandler"][1]
EXTERNAL_DOC = b'<!DOCTYPE doc [<!ENTITY e SYSTEM "e.xml">]><doc><a/>&e;<b/></doc>'


@pytest.mark.parametrize(
    "name, doc, error_code, starts",
    [
        # XML_ERROR_NOT_STANDALONE
        ("NotStandaloneHandler", NOT_STANDALONE_DOC, 22, ["doc"]),
        # XML_ERROR_EXTERNAL_ENTITY_HANDLING
        ("ExternalEntityRefHandler", EXTERNAL_DOC, 21, ["doc", "a", "b"]),
    ],
    ids=["NotStandalone", "ExternalEntityRef"],
)
@pytest.mark.parametrize(
    "result, accepted",
    [(0, False), (False, False), (1, True), (True, True), (-1, True), (7, True),
     (2**32, False), (2**32 + 1, True)],
)
def test_int_result_goes_to_expat(feed, name, doc, error_code, starts, result, accepted):
    parser = tagwire.ParserCreate()
    rec = Recorder(parser, names=("StartElementHandler",))
    setattr(parser, name, lambda *args: result)
    if accepted:
        feed(parser, doc)
        assert [args[0] for _, args in rec.calls] == starts
    else:
        with pytest.raises(tagwire.ExpatError) as info:
            feed(parser, doc)
        assert info.value.code == error_code


@pytest.mark.parametrize(
    "result, exc_type",
    [(None, TypeError), ("1", TypeError), (2**64, OverflowError), (-(2**64), OverflowError)],
)
def test_unconvertible_int_result_raises_after_the_parse_and_keeps_handlers(feed, result, exc_type):
    parser = tagwire.ParserCreate()
    rec = Recorder(parser, names=("StartElementHandler", "EndElementHandler"))
    def handler(*args):
        return result

    parser.ExternalEntityRefHandler = handler
    with pytest.raises(exc_type) as info:
        feed(parser, EXTERNAL_DOC)
    # Expat went on, but no handler ran after the failed conversion.
    assert rec.calls == [("StartElement", ("doc", {})), ("StartElement", ("a", {})),
                         ("EndElement", ("a",))]
    # No traceback entry was added for the event: the conversion is not the handler's failure.
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert "ExternalEntityRef" not in names
    assert parser.ExternalEntityRefHandler is handler
    assert sorted(handlers_left(parser)) == sorted(
        ["StartElementHandler", "EndElementHandler", "ExternalEntityRefHandler"]
    )


def test_not_standalone_none_result_raises_type_error(feed):
    parser = tagwire.ParserCreate()
    parser.NotStandaloneHandler = lambda: None
    with pytest.raises(TypeError):
        feed(parser, NOT_STANDALONE_DOC)
    assert parser.NotStandaloneHandler is not None


# ---------------------------------------------------------------------------------------------
# Handlers that change handlers while they run

NESTED = b"<r><a>one</a><b>two</b><c>three</c></r>"


def test_handler_replaces_itself(feed, parser):
    first, second = [], []

    def replacement(name, attrs):
        second.append(name)

    def start(name, attrs):
        first.append(name)
        parser.StartElementHandler = replacement

    parser.StartElementHandler = start
    feed(parser, NESTED)
    assert (first, second) == (["r"], ["a", "b", "c"])
    assert parser.StartElementHandler is replacement


def test_handler_clears_itself_as_the_only_reference(feed, parser):
    seen = []

    def install():
        # The parser holds the only reference to this closure once install() returns.
        state = {"count": 0}

        def start(name, attrs):
            state["count"] += 1
            parser.StartElementHandler = None
            gc.collect()
            seen.append((name, state["count"]))

        parser.StartElementHandler = start

    install()
    feed(parser, NESTED)
    assert seen == [("r", 1)]
    assert parser.StartElementHandler is None


def test_handler_clears_another_event(feed, parser):
    ends = []

    def start(name, attrs):
        if name == "b":
            parser.EndElementHandler = None

    parser.StartElementHandler = start
    parser.EndElementHandler = lambda name: ends.append(name)
    feed(parser, NESTED)
    assert ends == ["a"]


def test_handler_replaces_every_handler(feed, parser):
    old = Recorder(parser, names=("StartElementHandler", "EndElementHandler"))
    new = []

    def swap(name, attrs):
        old.calls.append(("StartElement", (name, attrs)))
        if name == "a":
            new.append(Recorder(parser))

    parser.StartElementHandler = swap
    feed(parser, NESTED)
    assert [args[0] for _, args in old.calls] == ["r", "a"]
    assert [(e, a) for e, a in joined(new[0].calls) if not e.startswith("Default")] == [
        ("CharacterData", ("one",)),
        ("EndElement", ("a",)),
        ("StartElement", ("b", {})),
        ("CharacterData", ("two",)),
        ("EndElement", ("b",)),
        ("StartElement", ("c", {})),
        ("CharacterData", ("three",)),
        ("EndElement", ("c",)),
        ("EndElement", ("r",)),
    ]


@pytest.mark.parametrize("buffer_text", [False, True])
def test_character_handler_removed_inside_itself_then_restored(feed, parser, buffer_text):
    parser.buffer_text = buffer_text
    texts = []

    def text(data):
        texts.append(data)
        parser.CharacterDataHandler = None
        assert parser.CharacterDataHandler is None

    def start(name, attrs):
        if name == "c":
            parser.CharacterDataHandler = text

    parser.CharacterDataHandler = text
    parser.StartElementHandler = start
    feed(parser, NESTED)
    # One call for "one" (the first piece of it, when fed byte by byte), none for "two".
    assert len(texts) == 2
    assert "one".startswith(texts[0]) and "three".startswith(texts[1])


def test_buffered_text_handler_clears_the_pending_event(feed, parser):
    parser.buffer_text = True
    starts = []

    def text(data):
        parser.StartElementHandler = None

    parser.CharacterDataHandler = text
    parser.StartElementHandler = lambda name, attrs: starts.append(name)
    feed(parser, b"<doc>text<e/></doc>")
    assert starts == ["doc"]


class Holder:
    def __init__(self):
        self.parser = tagwire.ParserCreate()
        self.parser.StartElementHandler = self.start
        self.parser.CharacterDataHandler = self.text
        self.seen = []

    def start(self, name, attrs):
        self.seen.append(name)
        if name == "a":
            parser = self.parser
            del self.parser
            # Drop the parser's references to this object too: the running bound method is all
            # that keeps it alive now.
            parser.StartElementHandler = None
            parser.CharacterDataHandler = None
            del parser
            gc.collect()

    def text(self, data):
        self.seen.append(data)


def test_handler_drops_the_last_outside_reference_to_its_parser(feed):
    holder = Holder()
    feed(holder.parser, NESTED)
    assert holder.seen == ["r", "a"]
    assert not hasattr(holder, "parser")
    gc.collect()


# ---------------------------------------------------------------------------------------------
# Text conversion
#
# Expat checks every byte of input before it reaches a callback: malformed UTF-8 (and, for other
# encodings, bytes without a character) ends the parse with its own error, so the strict UTF-8
# decoding of the trampolines never meets invalid bytes from a document. These cases pin that
# down where the module could otherwise leak a UnicodeDecodeError or pass bad text on.

BAD_SEQUENCES = {
    "lone-continuation": b"\x80",
    "truncated": b"\xc3",
    "overlong": b"\xc0\xaf",
    "surrogate": b"\xed\xa0\x80",
    "beyond-unicode": b"\xf4\x90\x80\x80",
    "five-byte": b"\xf8\x88\x80\x80\x80",
}
BAD_PLACES = {
    "text": b"<doc>a%sb</doc>",
    "attribute": b'<doc a="%s"/>',
    "name": b"<do%sc/>",
    "comment": b"<doc><!--%s--></doc>",
    "pi": b"<doc><?pi %s?></doc>",
    "cdata": b"<doc><![CDATA[%s]]></doc>",
    "entity-value": b'<!DOCTYPE doc [<!ENTITY e "%s">]><doc/>',
    "after-root": b"<doc/><!--%s-->",
}


@pytest.mark.parametrize("place", sorted(BAD_PLACES))
@pytest.mark.parametrize("sequence", sorted(BAD_SEQUENCES))
def test_invalid_utf8_is_refused_by_expat(place, sequence):
    parser = tagwire.ParserCreate()
    parser.buffer_text = True
    rec = Recorder(parser)
    doc = BAD_PLACES[place] % BAD_SEQUENCES[sequence]
    with pytest.raises(tagwire.ExpatError):
        parser.Parse(doc, True)
    for _, args in rec.calls:
        for arg in args:
            if isinstance(arg, str):
                arg.encode("utf-8")  # every delivered string is real text


def _surrogate_decode(data, errors="strict"):
    text = bytes(data).decode("latin-1").replace("\xa4", "\ud800")
    return text, len(data)


class _SurrogateDecoder(codecs.IncrementalDecoder):
    def decode(self, data, final=False):
        return _surrogate_decode(data)[0]


def _surrogate_codec(name):
    if name != "tagwire_test_surrogate":
        return None
    return codecs.CodecInfo(
        None, _surrogate_decode, incrementaldecoder=_SurrogateDecoder, name=name
    )


codecs.register(_surrogate_codec)
SURROGATE_DECL = b'<?xml version="1.0" encoding="tagwire_test_surrogate"?>'


def test_codec_mapping_a_byte_to_a_surrogate_cannot_smuggle_it_in():
    # The codec maps 0xA4 to a lone surrogate. Expat refuses such a character in its encoding
    # table, so the byte is rejected as malformed instead of reaching a conversion.
    parser = tagwire.ParserCreate()
    texts = []
    parser.CharacterDataHandler = texts.append
    parser.Parse(SURROGATE_DECL + b"<doc>\xe9</doc>", True)
    assert "".join(texts) == "\u00e9"

    parser = tagwire.ParserCreate()
    parser.CharacterDataHandler = texts.append
    with pytest.raises(tagwire.ExpatError):
        parser.Parse(SURROGATE_DECL + b"<doc>\xa4</doc>", True)


# ---------------------------------------------------------------------------------------------
# Interning

REPEATS = b'<doc><item key="value"/><item key="value"/></doc>'


def starts_of(parser, doc, feed=None):
    rec = Recorder(parser, names=("StartElementHandler",))
    if feed is None:
        parser.Parse(doc, True)
    else:
        feed(parser, doc)
    return [args for _, args in rec.calls]


def test_default_intern_dictionary_shares_names(feed, parser):
    (_, _), (item1, attrs1), (item2, attrs2) = starts_of(parser, REPEATS, feed)
    assert item1 == "item" and item1 is item2
    assert item1 is parser.intern["item"]
    key1, key2 = next(iter(attrs1)), next(iter(attrs2))
    assert key1 is key2 is parser.intern["key"]
    # Values are free text: equal, never shared through the dictionary.
    assert attrs1["key"] == attrs2["key"] == "value"
    assert attrs1["key"] is not attrs2["key"]
    assert "value" not in parser.intern


@pytest.mark.parametrize("distinct", [3, 40, 2000])
def test_many_distinct_names_stay_shared(distinct):
    # Enough names to make the parser's name cache grow: every name still arrives as the
    # dictionary's one object for it, long names (beyond the cache's inline bytes) too.
    names = ["n%d" % i for i in range(distinct)] + ["long_name_%040d" % i for i in range(distinct)]
    body = "".join('<%s %s="v"/>' % (n, names[-1 - i]) for i, n in enumerate(names))
    doc = ("<doc>" + body * 3 + "</doc>").encode()
    parser = tagwire.ParserCreate()
    seen = []
    parser.StartElementHandler = lambda name, attrs: seen.append((name, *attrs))
    parser.Parse(doc, True)
    expected = [("doc",)] + [(n, names[-1 - i]) for i, n in enumerate(names)] * 3
    assert seen == expected
    assert all(s is parser.intern[s] for names_of in seen for s in names_of)


def test_free_text_stays_out_of_the_intern_dictionary(parser):
    Recorder(parser)
    parser.Parse(
        b'<?xml version="1.0" encoding="utf-8"?><!DOCTYPE doc [<!ENTITY ent "replacement">'
        b"<!ATTLIST doc att CDATA 'dflt'>]><doc att='attvalue'><!--comment--><?target data?>"
        b"chars</doc>",
        True,
    )
    for name in ("doc", "att", "ent", "target"):
        assert name in parser.intern
    for text in ("attvalue", "comment", "data", "chars", "replacement", "dflt", "CDATA",
                 "1.0", "utf-8"):
        assert text not in parser.intern


def test_intern_none_gives_equal_but_distinct_names():
    parser = tagwire.ParserCreate(intern=None)
    assert parser.intern is None
    (_, _), (item1, attrs1), (item2, attrs2) = starts_of(parser, REPEATS)
    assert item1 == item2 == "item"
    assert item1 is not item2
    assert next(iter(attrs1)) is not next(iter(attrs2))


def test_caller_dictionary_is_used_and_filled():
    names = {}
    parser = tagwire.ParserCreate(intern=names)
    assert parser.intern is names
    (_, _), (item1, _), (item2, _) = starts_of(parser, REPEATS)
    assert names["item"] is item1 is item2
    assert set(names) == {"doc", "item", "key"}
    assert all(key is value for key, value in names.items())


def test_pre_seeded_entries_are_delivered_instead_of_the_name():
    marker = object()
    alias = "ITEM"
    names = {"doc": marker, "item": alias}
    parser = tagwire.ParserCreate(intern=names)
    ends = []
    parser.EndElementHandler = ends.append
    (doc, _), (item1, _), (item2, _) = starts_of(parser, REPEATS)
    assert doc is marker
    assert item1 is alias and item2 is alias
    assert ends[0] is alias and ends[-1] is marker
    assert names["doc"] is marker  # entries are never replaced


class StrictDict(dict):
    """Fails loudly if the parser goes through the subclass's own item methods."""

    def __getitem__(self, key):
        raise AssertionError("__getitem__ called")

    def __setitem__(self, key, value):
        raise AssertionError("__setitem__ called")

    def __contains__(self, key):
        raise AssertionError("__contains__ called")

    def get(self, key, default=None):
        raise AssertionError("get called")

    def setdefault(self, key, default=None):
        raise AssertionError("setdefault called")

    def __missing__(self, key):
        raise AssertionError("__missing__ called")


def test_dict_subclass_storage_is_used_directly():
    names = StrictDict()
    parser = tagwire.ParserCreate(intern=names)
    assert parser.intern is names
    (_, _), (item1, _), (item2, _) = starts_of(parser, REPEATS)
    assert item1 is item2
    assert sorted(dict.keys(names)) == ["doc", "item", "key"]
    assert dict.__getitem__(names, "item") is item1


def test_absent_identifier_becomes_none_key(parser):
    rec = Recorder(parser, names=("StartDoctypeDeclHandler",))
    parser.Parse(b'<!DOCTYPE doc SYSTEM "sys"><doc/>', True)
    assert rec.calls == [("StartDoctypeDecl", ("doc", "sys", None, 0))]
    assert None in parser.intern and parser.intern[None] is None


def test_caller_changes_to_the_dictionary_apply_from_the_next_name():
    names = {}
    parser = tagwire.ParserCreate(intern=names)
    replaced, fresh = object(), object()
    got = []

    def start(name, attrs):
        got.append(name)
        if len(got) == 2:
            names["item"] = replaced
            names["fresh"] = fresh
        elif len(got) == 4:
            del names["item"]

    parser.StartElementHandler = start
    parser.Parse(b"<doc><item/><item/><fresh/><item/><item/></doc>", True)
    doc, first, second, new, third, fourth = got
    assert first == "item"
    assert second is replaced and new is fresh
    # Deleted: the next occurrence is a new string, entered again and shared from then on.
    assert third == "item" and third is not first and third is fourth
    assert names["item"] is third


def plain_names():
    names = {}
    return names, names


def instance_names():
    class Holder:
        pass

    holder = Holder()
    return holder.__dict__, holder


# Every way a program may give a name a new value, each seen by the parser through the
# dictionary itself, however it is reached: (owner of the dictionary, change to make).
NAME_CHANGES = {
    "set": (plain_names, lambda names, value: names.__setitem__("item", value)),
    "update": (plain_names, lambda names, value: names.update(item=value)),
    "in-place or": (plain_names, lambda names, value: names.__ior__({"item": value})),
    "popped and set again": (plain_names,
                             lambda names, value: (names.pop("item"), names.setdefault("item", value))),
    "cleared and refilled": (plain_names,
                             lambda names, value: (names.clear(), names.update({"item": value}))),
    "attribute of its object": (instance_names, lambda holder, value: setattr(holder, "item", value)),
}


@pytest.mark.parametrize("route", ["handlers", "stream"])
@pytest.mark.parametrize("make, change", NAME_CHANGES.values(), ids=list(NAME_CHANGES))
def test_every_change_of_a_name_reaches_its_next_occurrence(make, change, route):
    names, owner = make()
    replaced = "".join(["item", "-replaced"])  # a plain str, as interned names are
    starts, ends = [], []
    if route == "handlers":
        parser = tagwire.ParserCreate(intern=names)

        def start(name, attrs):
            starts.append(name)
            if len(starts) == 3:  # inside the second item
                change(owner, replaced)

        parser.StartElementHandler = start
        parser.EndElementHandler = ends.append
        parser.Parse(b"<doc><item/><item></item><item/></doc>", True)
    else:
        parser = tagwire.EventParser(intern=names, reparse_deferral=False)
        pairs = []
        for piece in (b"<doc><item/><item>", b"</item><item/></doc>"):
            parser.feed(piece)
            pairs += parser.read_events()
            if len(pairs) == 4:
                change(owner, replaced)
        parser.close()
        pairs += parser.read_events()
        starts = [value[0] for event, value in pairs if event == "start"]
        ends = [value for event, value in pairs if event == "end"]
    assert starts[:3] == ["doc", "item", "item"] and starts[3] is replaced
    assert ends[0] == "item" and ends[1] is replaced and ends[2] is replaced and ends[3] == "doc"
    assert names["item"] is replaced


def test_cleared_dictionary_is_refilled():
    names = {}
    parser = tagwire.ParserCreate(intern=names)
    got = []

    def start(name, attrs):
        got.append(name)
        if len(got) == 2:
            names.clear()

    parser.StartElementHandler = start
    parser.Parse(b"<doc><item/><item/><item/></doc>", True)
    assert got[2] is not got[1] and got[2] is got[3]
    assert set(names) == {"item"} and names["item"] is got[2]


def test_parsers_sharing_a_dictionary_share_names():
    names = {}
    one = tagwire.ParserCreate(intern=names)
    two = tagwire.ParserCreate(intern=names)
    first = starts_of(one, b"<doc><a/></doc>")
    second = starts_of(two, b"<doc><a/><b/></doc>")
    third = starts_of(tagwire.ParserCreate(intern=names), b"<b/>")
    assert first[1][0] is second[1][0] is names["a"]
    assert second[2][0] is third[0][0] is names["b"]


def test_sub_parser_shares_names_with_its_creator():
    parser = tagwire.ParserCreate()
    got = []
    parser.StartElementHandler = lambda name, attrs: got.append(name)

    def external(context, base, system_id, public_id):
        sub = parser.ExternalEntityParserCreate(context)
        assert sub.intern is parser.intern
        sub.Parse(b"<item/><only-in-entity/>", True)
        return 1

    parser.ExternalEntityRefHandler = external
    parser.Parse(
        b'<!DOCTYPE doc [<!ENTITY e SYSTEM "e.xml">]>'
        b"<doc><item/>&e;<only-in-entity/><item/></doc>",
        True,
    )
    doc, item, sub_item, sub_only, only, item_again = got
    assert item is sub_item is item_again
    assert sub_only is only is parser.intern["only-in-entity"]


class CollidingKey:
    """A key with the hash of a name whose comparison raises."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise LookupError("comparison failed")


@pytest.mark.parametrize(
    "name, doc, colliding, kept",
    [
        # An element name that cannot be interned leaves the handlers set.
        ("StartElementHandler", b"<doc/>", "doc", True),
        # An attribute name, or a name of any other event, clears them.
        ("StartElementHandler", b'<doc attname="v"/>', "attname", False),
        ("EndElementHandler", b"<doc/>", "doc", False),
        ("ProcessingInstructionHandler", b"<doc><?target x?></doc>", "target", False),
    ],
)
def test_failing_intern_lookup_propagates(name, doc, colliding, kept):
    names = {CollidingKey(colliding): "x"}
    parser = tagwire.ParserCreate(intern=names)
    calls = []
    setattr(parser, name, lambda *args: calls.append(args))
    with pytest.raises(LookupError, match="comparison failed"):
        parser.Parse(doc, True)
    assert calls == []
    assert (handlers_left(parser) == [name]) is kept
    assert colliding not in {k for k in names if isinstance(k, str)}


# ---------------------------------------------------------------------------------------------
# Element start: the attribute container

ATTRS_DOC = b'<!DOCTYPE doc [<!ATTLIST doc z CDATA "zz">]><doc x="1" y="2"><e/></doc>'


@pytest.mark.parametrize(
    "ordered, specified, expected",
    [
        (False, False, [{"x": "1", "y": "2", "z": "zz"}, {}]),
        (False, True, [{"x": "1", "y": "2"}, {}]),
        (True, False, [["x", "1", "y", "2", "z", "zz"], []]),
        (True, True, [["x", "1", "y", "2"], []]),
    ],
    ids=["dict", "dict-specified", "list", "list-specified"],
)
def test_attribute_container(feed, parser, ordered, specified, expected):
    parser.ordered_attributes = ordered
    parser.specified_attributes = specified
    got = [attrs for _, attrs in starts_of(parser, ATTRS_DOC, feed)]
    assert same(got, expected)
    if not ordered:
        assert list(got[0]) == list(expected[0])  # Expat's order, defaults last


def test_container_kind_changes_from_the_next_element(feed, parser):
    kinds = []

    def start(name, attrs):
        kinds.append(type(attrs))
        parser.ordered_attributes = not parser.ordered_attributes

    parser.StartElementHandler = start
    feed(parser, b'<doc a="1"><e a="2"/><f a="3"/></doc>')
    assert kinds == [dict, list, dict]


def test_flush_before_a_start_tag_can_change_the_container_kind(feed, parser):
    parser.buffer_text = True
    got = []

    def text(data):
        parser.ordered_attributes = True
        parser.specified_attributes = True

    parser.CharacterDataHandler = text
    parser.StartElementHandler = lambda name, attrs: got.append(attrs)
    feed(parser, b'<!DOCTYPE doc [<!ATTLIST e d CDATA "dd">]><doc a="1">t<e a="2"/></doc>')
    assert got == [{"a": "1"}, ["a", "2"]]


def test_buffered_text_arrives_before_the_next_start(feed, parser):
    parser.buffer_text = True
    rec = Recorder(parser, names=("StartElementHandler", "CharacterDataHandler"))
    feed(parser, b"<doc>a&amp;b<e/>c</doc>")
    assert rec.merged() == [
        ("StartElement", ("doc", {})),
        ("CharacterData", ("a&b",)),
        ("StartElement", ("e", {})),
        ("CharacterData", ("c",)),
    ]


def test_default_handler_swapped_for_the_expanding_one_while_parsing():
    # Expat keeps one default callback for both attributes: the one assigned last stays in
    # force after the feeding call that assigned it, not the one emptied before it.
    parser = tagwire.ParserCreate()
    got = []

    def first(s):
        got.append(("plain", s))
        parser.DefaultHandler = None
        parser.DefaultHandlerExpand = lambda s: got.append(("expand", s))

    parser.DefaultHandler = first
    parser.Parse(b"<a>", False)
    parser.Parse(b"<!--c--><b/></a>", True)
    assert got == [("plain", "<a>"), ("expand", "<!--c-->"), ("expand", "<b/>"), ("expand", "</a>")]


# ---------------------------------------------------------------------------------------
# A handler set and then emptied leaves no trace: Expat hands its events to its own
# fallbacks (the default handler for markup, the entity declaration handler for unparsed
# entities, character data for internal entities) exactly as in a parser that never had it.

# The handler is emptied at "<?empty?>", inside the internal subset: declarations and content
# follow. (Emptied before Expat has reported the document type's start, which it may defer
# to the '[' or '>', StartDoctypeDeclHandler leaves Expat an idle start callback until that
# call, and the declaration's tokens seen meanwhile do not reach the default handler.)
EMPTIED_DOC = (
    b"<?xml version='1.0'?>\n"
    b"<!DOCTYPE doc [\n"
    b"<?empty?>\n"
    b"<!ELEMENT doc (#PCDATA|e|n:e)*>\n"
    b"<!ATTLIST doc a CDATA 'd' b (x|y) #IMPLIED>\n"
    b"<!NOTATION n SYSTEM 'n.exe'>\n"
    b"<!ENTITY i 'internal'>\n"
    b"<!ENTITY x SYSTEM 'x.xml'>\n"
    b"<!ENTITY u SYSTEM 'u.bin' NDATA n>\n"
    b"<!ENTITY % p 'param'>\n"
    b"<!-- dtd comment --><?pi in dtd?>\n"
    b"<!ENTITY % ext SYSTEM 'ext.dtd'>\n"
    b"%ext;\n"
    b"]>\n"
    b"<doc>text &i; &amp; &#65;<e xmlns:n='http://n' n:a='1'/><n:e xmlns:n='http://n'>x</n:e>"
    b"<![CDATA[cdata]]><!--c--><?pi data?>&x;&undeclared;\r\n</doc>"
)
EMPTIED_AT = EMPTIED_DOC.index(b"<?empty?>") + len(b"<?empty?>")
# What sub-parsers made after the emptying parse: an external DTD subset, then content.
SUB_DTD = (
    b"<!ELEMENT f EMPTY><!ATTLIST f g CDATA #IMPLIED><!NOTATION m SYSTEM 'm'>"
    b"<!ENTITY j 'jay'><!ENTITY x2 SYSTEM 'x2.xml'><!ENTITY v SYSTEM 'v.bin' NDATA m>"
    b"<!--dtd--><?pi dtd?><!ENTITY % q SYSTEM 'q.ent'>%q;"
)
SUB_CONTENT = (
    b"<?xml version='1.0' encoding='utf-8'?><e a='1'>text &amp; &#66; &j;<f/>"
    b"<![CDATA[c]]><!--c--><?pi d?>&x2;&undeclared;\n</e>"
)
FALLBACKS = ("CharacterDataHandler", "DefaultHandler", "EntityDeclHandler")
PI_HANDLER = "ProcessingInstructionHandler"


class Reads:
    """read() hands out the given pieces, calling between() before the second."""

    def __init__(self, pieces, between):
        self.pieces = list(pieces)
        self.between = between
        self.calls = 0

    def read(self, size):
        self.calls += 1
        if self.calls == 2:
            self.between()
        return self.pieces.pop(0) if self.pieces else b""


def recorder(parser, name, log):
    """Logs (byte index, event, args); the byte index places the event before or after the emptying."""
    event = name[: -len("Handler")] if name.endswith("Handler") else name
    result = 1 if name in ("NotStandaloneHandler", "ExternalEntityRefHandler") else None

    def handler(*args):
        log.append((parser.CurrentByteIndex, event, args))
        return result

    return handler


def emptying_run(when, name, observers, had):
    """The events after the emptying point of a parser observing `observers` (and processing
    instructions), which, if `had`, also has `name` set until `when` empties it."""
    p = tagwire.ParserCreate(namespace_separator=" ")
    log = []
    for observer in set(observers) | {PI_HANDLER}:
        if observer != name:
            setattr(p, observer, recorder(p, observer, log))

    def empty():
        if had:
            setattr(p, name, None)

    if had:
        setattr(p, name, recorder(p, name, []))
    if when == "inside-a-handler":
        previous = getattr(p, PI_HANDLER)  # None only when it is `name`, never set

        def marker(target, data):
            previous(target, data)
            if target == "empty":
                empty()

        if previous is not None:
            p.ProcessingInstructionHandler = marker
        p.Parse(EMPTIED_DOC, True)
    elif when == "between-parse-calls":
        p.Parse(EMPTIED_DOC[:EMPTIED_AT], False)
        empty()
        p.Parse(EMPTIED_DOC[EMPTIED_AT:], True)
    elif when == "in-read":
        p.ParseFile(Reads([EMPTIED_DOC[:EMPTIED_AT], EMPTIED_DOC[EMPTIED_AT:]], empty))
    else:  # sub-parsers, made once the creator's handler is emptied
        p.Parse(EMPTIED_DOC[:EMPTIED_AT], False)
        empty()
        del log[:]
        assert p.ExternalEntityParserCreate(None).Parse(SUB_DTD, True) == 1
        assert p.ExternalEntityParserCreate("x").Parse(SUB_CONTENT, True) == 1
        return joined([(event, args) for _, event, args in log])
    return joined([(event, args) for at, event, args in log if at >= EMPTIED_AT])


EMPTYING_CASES = [
    pytest.param(when, name, observers, id=f"{name}-{when}-{label}")
    for when in ("inside-a-handler", "between-parse-calls", "in-read", "sub-parsers")
    for label, observers in (("fallbacks", FALLBACKS), ("all-others", HANDLER_NAMES))
    for name in HANDLER_NAMES
    # Emptied while a handler runs, the character handler leaves Expat a callback that
    # swallows the text for the rest of the document, as it always has.
    if not (name == "CharacterDataHandler" and when == "inside-a-handler")
]


@pytest.mark.parametrize("when, name, observers", EMPTYING_CASES)
def test_emptied_handler_reports_what_a_parser_without_it_reports(when, name, observers):
    never = emptying_run(when, name, observers, had=False)
    assert never, "the document has events after the emptying point"
    assert emptying_run(when, name, observers, had=True) == never


def emptied_before_the_doctype(between):
    """The default handler's view of a document whose XML declaration and document type come
    in two Parse calls, with between(parser) run in between."""
    p = tagwire.ParserCreate()
    out = []
    p.DefaultHandler = out.append
    p.Parse(b"<?xml version='1.0'?>\n", False)
    between(p)
    p.Parse(b"<!DOCTYPE r><r/>", True)
    return out


def set_and_emptied(p):
    p.StartDoctypeDeclHandler = print
    p.StartDoctypeDeclHandler = None


def assigned_none(p):
    p.StartDoctypeDeclHandler = None


# Expat has not met the document type yet, so no start callback can be owed: the emptied
# StartDoctypeDeclHandler leaves Expat nothing, and the declaration's markup reaches the
# default handler.
@pytest.mark.parametrize("between", [set_and_emptied, assigned_none])
def test_start_doctype_emptied_before_the_declaration_hides_nothing(between):
    never = emptied_before_the_doctype(lambda p: None)
    assert "<!DOCTYPE" in never
    assert emptied_before_the_doctype(between) == never


# Expat notes at the document type's name, telling nobody, that a start handler is to be
# called at the '[' or '>'. Once it has run with StartDoctypeDeclHandler set, the parser
# cannot tell whether it has met that name (its position, status and error are the same
# either way), so emptying the handler leaves the idle start callback, which keeps the
# declaration's markup from the default handler even when Expat stopped before the name.
@pytest.mark.xfail(strict=True, reason="Expat does not tell whether it met the name")
def test_start_doctype_set_while_expat_ran_then_emptied_before_the_declaration():
    def default_view(had):
        p = tagwire.ParserCreate()
        out = []
        p.DefaultHandler = out.append
        if had:
            p.StartDoctypeDeclHandler = print
        p.Parse(b"<?xml version='1.0'?>\n", False)
        p.StartDoctypeDeclHandler = None
        p.Parse(b"<!DOCTYPE r><r/>", True)
        return out

    assert default_view(had=True) == default_view(had=False)
