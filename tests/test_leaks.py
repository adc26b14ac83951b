"""Leak checks: each scenario runs a couple of thousand times, and the interpreter's count of
allocated blocks, and the memory tracemalloc sees, must stay flat.

The block count covers small objects (argument tuples, strings, the handler array); big
blocks (character buffers, Expat's own tables, the name cache) go around the small-object
allocator, so tracemalloc watches the bytes too. Under PYTHONMALLOC=malloc (the sanitizer
build) the block count is always 0 and only the bytes are compared.
"""

import gc
import io
import sys
import tracemalloc

import pytest

import tagwire
from conftest import HANDLER_NAMES, gc_collect

RUNS = 2000
WARMUP = 200
def limits(runs):
    # A real leak grows by at least one block, or a few dozen bytes, per run; the margins
    # absorb free lists, caches and dictionaries that settle during the first rounds.
    return runs // 20, runs * 4  # blocks, bytes


def growth(scenario, runs):
    gc_collect()
    blocks = sys.getallocatedblocks()
    size = tracemalloc.get_traced_memory()[0]
    for _ in range(runs):
        scenario()
    gc_collect()
    return sys.getallocatedblocks() - blocks, tracemalloc.get_traced_memory()[0] - size


def assert_flat(scenario, runs=RUNS):
    for _ in range(WARMUP):
        scenario()
    tracemalloc.start()
    try:
        # Several rounds: a leak grows in every one, noise settles after the first few.
        for _ in range(4):
            blocks, size = growth(scenario, runs)
            max_blocks, max_bytes = limits(runs)
            if blocks <= max_blocks and size <= max_bytes:
                return
    finally:
        tracemalloc.stop()
    pytest.fail(f"{blocks} blocks and {size} bytes more after {runs} runs")


# A document that reaches every handler kind, external entities and subsets included.
FULL_DOC = (
    b"<?xml version='1.0' standalone='no'?>\n"
    b"<!DOCTYPE doc SYSTEM 'doc.dtd' [\n"
    b"<!ELEMENT doc (a|b|(c,d?)+)*>\n"
    b"<!ATTLIST doc x CDATA 'dflt' y (p|q) #IMPLIED>\n"
    b"<!ENTITY int 'inner &#60;b/&#62; text'>\n"
    b"<!ENTITY ext SYSTEM 'ext.xml'>\n"
    b"<!NOTATION gif SYSTEM 'viewer'>\n"
    b"<!ENTITY pic SYSTEM 'pic.gif' NDATA gif>\n"
    b"]>\n"
    b"<doc xmlns:n='urn:n' n:y='p'>text &int; &ext; &skipped;<![CDATA[cd]]>"
    b"<?pi data?><!-- comment --><n:e a='1' b='2'>caf\xc3\xa9</n:e></doc>"
)
ENTITY_BODY = b"<e k='v'>entity text</e>"
DTD_BODY = b"<!ELEMENT e ANY><!ENTITY % p 'x'><!ATTLIST e k CDATA #IMPLIED>"


def ignore(*args):
    return 1


def parse_with_all_handlers(**options):
    p = tagwire.ParserCreate(**options)
    p.SetParamEntityParsing(tagwire.XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE)
    for name in HANDLER_NAMES:
        setattr(p, name, ignore)

    def external(context, base, system_id, public_id):
        sub = p.ExternalEntityParserCreate(context)
        sub.Parse(DTD_BODY if context is None else ENTITY_BODY, True)
        return 1

    p.ExternalEntityRefHandler = external
    p.Parse(FULL_DOC, True)


def every_handler_kind():
    parse_with_all_handlers()


def every_handler_kind_namespaced_ordered():
    p = tagwire.ParserCreate(namespace_separator=" ", intern=None)
    p.ordered_attributes = p.specified_attributes = p.namespace_prefixes = True
    for name in HANDLER_NAMES:
        setattr(p, name, ignore)
    p.ExternalEntityRefHandler = None
    p.Parse(FULL_DOC, True)


def buffered_text_with_resizing():
    p = tagwire.ParserCreate()
    p.buffer_text = True
    sizes = iter([3, 5000, 64, 1] * 50)

    def text(data):
        p.buffer_size = next(sizes)

    p.CharacterDataHandler = text
    p.StartElementHandler = ignore
    p.Parse(b"<doc>" + b"some text &amp; more " * 40 + b"<e/>tail</doc>", False)
    p.buffer_text = False
    p.Parse(b"", True)


def unknown_single_byte_encoding():
    p = tagwire.ParserCreate()
    p.CharacterDataHandler = ignore
    p.Parse(b"<?xml version='1.0' encoding='cp1252'?><doc>\x80\x93</doc>", True)


def own_intern_dictionary():
    names = {"doc": "doc"}
    p = tagwire.ParserCreate(intern=names)
    p.StartElementHandler = ignore
    p.EndElementHandler = ignore
    p.Parse(b"<doc><a x='1'/><b/><a/></doc>", True)
    names.clear()


class Boom(Exception):
    pass


def boom(*args):
    raise Boom


# Each makes one handler raise (or fail inside the module) mid-document.
FAILING_HANDLERS = {
    "StartElementHandler": (b"<doc a='1'><e/></doc>", Boom),
    "EndElementHandler": (b"<doc><e/></doc>", Boom),
    "CharacterDataHandler": (b"<doc>text<e/>more</doc>", Boom),
    "CommentHandler": (b"<doc><!-- c --></doc>", Boom),
    "ElementDeclHandler": (b"<!DOCTYPE doc [<!ELEMENT doc (a,(b|c)*)>]><doc/>", Boom),
    "AttlistDeclHandler": (b"<!DOCTYPE doc [<!ATTLIST doc a CDATA 'x'>]><doc/>", Boom),
    "ExternalEntityRefHandler": (b"<!DOCTYPE doc [<!ENTITY e SYSTEM 'e'>]><doc>&e;</doc>", Boom),
    "DefaultHandler": (b"<doc><!-- to the default handler -->x</doc>", Boom),
}


@pytest.mark.parametrize("name", sorted(FAILING_HANDLERS))
@pytest.mark.parametrize("buffer_text", [False, True], ids=["unbuffered", "buffered"])
def test_failing_handler(name, buffer_text):
    doc, exc = FAILING_HANDLERS[name]

    def scenario():
        p = tagwire.ParserCreate()
        p.buffer_text = buffer_text
        for other in ("StartElementHandler", "CharacterDataHandler", "EndElementHandler"):
            setattr(p, other, ignore)
        setattr(p, name, boom)
        with pytest.raises(exc):
            p.Parse(doc, True)

    assert_flat(scenario)


def bad_int_result():
    # A result that is no integer leaves its error pending while Expat goes on.
    p = tagwire.ParserCreate()
    p.NotStandaloneHandler = lambda: None
    p.StartElementHandler = ignore
    with pytest.raises(TypeError):
        p.Parse(b"<?xml version='1.0' standalone='no'?><!DOCTYPE d SYSTEM 'd'><d><e/></d>", True)


def sub_parser_outlives_parent():
    kept = []
    p = tagwire.ParserCreate()
    p.StartElementHandler = ignore

    def external(context, *ids):
        kept.append(p.ExternalEntityParserCreate(context, "utf-8"))
        return 1

    p.ExternalEntityRefHandler = external
    p.Parse(b"<!DOCTYPE doc [<!ENTITY e SYSTEM 'e'>]><doc>&e;&e;</doc>", True)
    del p
    for sub in kept:
        sub.Parse(ENTITY_BODY, True)


def sub_parser_fails():
    p = tagwire.ParserCreate()

    def external(context, *ids):
        sub = p.ExternalEntityParserCreate(context)
        sub.Parse(b"<bad", True)

    p.ExternalEntityRefHandler = external
    with pytest.raises(tagwire.ExpatError):
        p.Parse(b"<!DOCTYPE doc [<!ENTITY e SYSTEM 'e'>]><doc>&e;</doc>", True)


class Owner:
    """Holds its parser; its bound methods as handlers close a cycle through the parser."""

    def __init__(self):
        self.parser = tagwire.ParserCreate()
        self.parser.StartElementHandler = self.start
        self.parser.CharacterDataHandler = self.text
        self.parser.buffer_text = True

    def start(self, name, attrs):
        pass

    def text(self, data):
        pass


def cycles():
    # Collected only by the cycle collector: the parser is reachable from its handlers.
    owner = Owner()
    owner.parser.Parse(b"<doc>some", False)  # leaves text in the buffer
    sub = owner.parser.ExternalEntityParserCreate(None)
    sub.StartElementHandler = lambda *a, sub=sub: None
    owner.sub = sub


def test_cycles_through_handlers_and_sub_parsers():
    counter = [0]

    def scenario():
        cycles()
        counter[0] += 1
        if counter[0] % 100 == 0:
            gc.collect()

    assert_flat(scenario)


def expat_error():
    p = tagwire.ParserCreate()
    p.StartElementHandler = ignore
    with pytest.raises(tagwire.ExpatError):
        p.Parse(b"<doc><e></doc>", True)


class FailingRead:
    def __init__(self, result):
        self.result = result
        self.calls = 0

    def read(self, size):
        self.calls += 1
        if self.calls == 1:
            return b"<doc>some text"
        if self.result is Boom:
            raise Boom
        return self.result


READ_FAILURES = {
    "read-raises": (Boom, Boom),
    "read-returns-str": ("<more/>", TypeError),
    "read-returns-too-much": (b" " * 2049, ValueError),
}


def parse_file_failures():
    for result, exc in READ_FAILURES.values():
        p = tagwire.ParserCreate()
        p.buffer_text = True
        p.CharacterDataHandler = ignore
        with pytest.raises(exc):
            p.ParseFile(FailingRead(result))
    with pytest.raises(TypeError):
        tagwire.ParserCreate().ParseFile(object())
    p = tagwire.ParserCreate()
    p.Parse(b"<doc/>", True)
    with pytest.raises(tagwire.ExpatError):
        p.ParseFile(io.BytesIO(b"<more/>"))


# Argument errors and other refusals; none may keep what it made before failing.
REFUSALS = [
    (lambda: tagwire.ParserCreate(namespace_separator="ab"), ValueError),
    (lambda: tagwire.ParserCreate(encoding="a\0b"), ValueError),
    (lambda: tagwire.ParserCreate(intern=[]), TypeError),
    (lambda: tagwire.ParserCreate("utf-8", " ", {}, 4), TypeError),
    (lambda: tagwire.ParserCreate(nope=1), TypeError),
    (lambda: tagwire.ParserCreate().ExternalEntityParserCreate(1), TypeError),
    (lambda: tagwire.ParserCreate().ExternalEntityParserCreate("c", None), TypeError),
    (lambda: tagwire.ParserCreate().ExternalEntityParserCreate("\ud800"), UnicodeEncodeError),
    (lambda: tagwire.ParserCreate().Parse(b"<doc/>", 1.0), TypeError),
    (lambda: tagwire.ParserCreate().Parse("\ud800", True), UnicodeEncodeError),
    (lambda: tagwire.ParserCreate().Parse(object()), TypeError),
    (lambda: tagwire.ParserCreate().SetBase("a\0b"), ValueError),
    (lambda: setattr(tagwire.ParserCreate(), "buffer_size", 0), ValueError),
    (lambda: setattr(tagwire.ParserCreate(), "buffer_size", 2**64), OverflowError),
    (lambda: delattr(tagwire.ParserCreate(), "StartElementHandler"), RuntimeError),
    (lambda: tagwire.ErrorString(1.5), TypeError),
]


def refusals():
    for call, exc in REFUSALS:
        with pytest.raises(exc):
            call()


def refused_encodings():
    for doc, exc in [
        (b"<?xml version='1.0' encoding='shift_jis'?><doc/>", ValueError),
        (b"<?xml version='1.0' encoding='x-no-such-codec'?><doc/>", LookupError),
    ]:
        with pytest.raises(exc):
            tagwire.ParserCreate().Parse(doc, True)


def refused_reentry():
    p = tagwire.ParserCreate()

    def start(name, attrs):
        with pytest.raises(RuntimeError):
            p.Parse(b"<x/>")
        with pytest.raises(RuntimeError):
            p.ParseFile(io.BytesIO(b"<x/>"))

    p.StartElementHandler = start
    p.Parse(b"<doc><e/></doc>", True)


def failed_buffer_flush_in_setter():
    p = tagwire.ParserCreate()
    p.buffer_text = True
    p.CharacterDataHandler = boom
    with pytest.raises(tagwire.ExpatError):
        p.Parse(b"<doc>text<", True)  # an error leaves the text in the buffer
    assert p.buffer_used == 4
    with pytest.raises(Boom):
        p.buffer_text = False


ATTLISTS = b"".join(b"<!ATTLIST e%d a CDATA ''>" % i for i in range(1000))


def protection_limits():
    # Both limits breached, and every kind of refusal: nothing Expat or the module built for
    # the stopped parse may stay behind.
    p = tagwire.ParserCreate()
    p.SetBillionLaughsAttackProtectionMaximumAmplification(2.0)
    p.SetBillionLaughsAttackProtectionActivationThreshold(0)
    with pytest.raises(tagwire.ExpatError):
        p.Parse(b"<!DOCTYPE d [<!ENTITY e '" + b"x" * 100 + b"'>]><d>" + b"&e;" * 10, True)
    if hasattr(p, "SetAllocTrackerMaximumAmplification"):
        p = tagwire.ParserCreate()
        p.SetAllocTrackerMaximumAmplification(2.0)
        p.SetAllocTrackerActivationThreshold(2**14)
        p.StartElementHandler = ignore
        with pytest.raises(tagwire.ExpatError):
            p.Parse(b"<!DOCTYPE d [" + ATTLISTS + b"]><d/>", True)
    p = tagwire.ParserCreate()
    for value, exc in [(0.5, ValueError), (float("nan"), ValueError), ("1", TypeError)]:
        with pytest.raises(exc):
            p.SetBillionLaughsAttackProtectionMaximumAmplification(value)
    for value, exc in [(-1, ValueError), (2**64, OverflowError), (1.0, TypeError)]:
        with pytest.raises(exc):
            p.SetBillionLaughsAttackProtectionActivationThreshold(value)
    with pytest.raises(RuntimeError):
        p.ExternalEntityParserCreate(None).SetBillionLaughsAttackProtectionActivationThreshold(0)
EVENTS = ("start", "end", "text", "comment", "pi", "start-ns", "end-ns")


def iterparse_every_event():
    for pair in tagwire.iterparse(io.BytesIO(FULL_DOC), EVENTS, chunk_size=7,
                                  namespace_separator=" ", ordered_attributes=True):
        pass


def event_parser_fed_while_reading():
    p = tagwire.EventParser(EVENTS, namespace_separator=" ", intern=None)
    split = FULL_DOC.index(b"text &int;")
    p.feed(FULL_DOC[:split])
    for i, pair in enumerate(p.read_events()):
        if i == 0:
            p.feed(FULL_DOC[split:])
    p.close()
    with pytest.raises(RuntimeError):
        p.feed(b"<more/>")


def event_streams_failing():
    p = tagwire.EventParser(("start", "text"))
    p.feed(b"<doc>text<e></doc>")
    with pytest.raises(tagwire.ExpatError):
        list(p.read_events())
    # The last read gives more than it was asked for, which is taken, and ends at an error.
    for result, exc in [(Boom, Boom), (5, TypeError), (b"</e>" * 600, tagwire.ExpatError)]:
        with pytest.raises(exc):
            list(tagwire.iterparse(FailingRead(result), chunk_size=2048))
    with pytest.raises(ValueError):
        tagwire.EventParser(("nope",))
    with pytest.raises(TypeError):
        tagwire.iterparse(io.BytesIO(), intern=[])


def event_streams_dropped_half_way():
    p = tagwire.EventParser(EVENTS, namespace_separator=" ")
    p.feed(FULL_DOC[: FULL_DOC.index(b"<?pi")])
    reader = p.read_events()
    next(reader)
    it = tagwire.iterparse(io.BytesIO(FULL_DOC), chunk_size=16)
    next(it)
    # A cycle through the intern dictionary, for the collector.
    names = {}
    cyclic = tagwire.EventParser(intern=names)
    names["parser"] = cyclic


class Name(str):
    pass


def lazy_attribute_mappings():
    # Read in every way, kept past the parser, refused beside ordered_attributes, and in a
    # cycle through a key that an intern dictionary of yours supplied.
    kept = []
    for _, value in tagwire.iterparse(io.BytesIO(FULL_DOC), chunk_size=7, lazy_attributes=True):
        if isinstance(value, tuple):
            _, attributes = value
            kept.append(attributes)
            repr(attributes), list(attributes.items()), attributes.get("a"), attributes == {}
            with pytest.raises(KeyError):
                attributes["no such attribute"]
    wide = b"<doc %s/>" % b" ".join(b"a%d='%d'" % (i, i) for i in range(20))
    (_, (_, attributes)), _ = tagwire.iterparse(io.BytesIO(wide), lazy_attributes=True)
    attributes["a3"], attributes == dict(attributes), kept
    with pytest.raises(ValueError):
        tagwire.EventParser(lazy_attributes=True, ordered_attributes=True)
    key = Name("a")
    (_, (_, cyclic)), _ = tagwire.iterparse(io.BytesIO(b"<doc a='1'/>"), lazy_attributes=True,
                                            intern={"a": key})
    key.back = cyclic


def streams_without_deferral():
    p = tagwire.EventParser(reparse_deferral=False)
    for i in range(0, len(FULL_DOC), 100):
        p.feed(FULL_DOC[i : i + 100])
        list(p.read_events())
    list(tagwire.iterparse(io.BytesIO(FULL_DOC), reparse_deferral=False))
def steered_streams():
    # Every steering keyword, a filter of several names, {uri}local names through the
    # cache, positions through a grown queue, and each refusal with events still queued.
    doc = b"<r xmlns='urn:r' xmlns:p='urn:p'>" + b"<p:item p:a='1'><t>x</t></p:item>" * 40 + b"</r>"
    for _ in tagwire.iterparse(io.BytesIO(doc), ALL_STEERED_EVENTS, chunk_size=64,
                               namespace_separator=" ", clark_names=True, positions=True,
                               tag=["{urn:p}item", "{urn:r}t"], max_depth=10):
        pass
    p = tagwire.EventParser(ALL_STEERED_EVENTS[:5], positions=True, max_depth=3, tag="b")
    p.feed(b"<a><b>" + b"<b>t</b>" * 100 + b"<b><c><d>")
    reader = p.read_events()
    next(reader)
    with pytest.raises(tagwire.RefusedError):
        list(reader)
    for doc, options in [(b"<!DOCTYPE d><d/>", {"forbid_dtd": True}),
                         (b"<!DOCTYPE d [<!ENTITY e 'x'>]><d/>", {"forbid_entities": True})]:
        with pytest.raises(tagwire.RefusedError):
            list(tagwire.iterparse(io.BytesIO(doc), **options))
    for options in [{"tag": []}, {"tag": ["a", 1]}, {"max_depth": -1}, {"clark_names": True}]:
        with pytest.raises((TypeError, ValueError)):
            tagwire.EventParser(**options)
    # Dropped with a filter and queued positions.
    p = tagwire.EventParser(positions=True, tag=("a", "b"))
    p.feed(b"<a><b/><b/>")


ALL_STEERED_EVENTS = ("start", "end", "text", "comment", "pi", "start-ns", "end-ns")


RECORD_DOC = (b"<!-- c --><r xmlns:p='urn:p' a='1'>t <p:i k='v'>x<![CDATA[y]]></p:i>"
              + b"<i>2</i><i/><i><i>in</i></i><!-- d -->" * 30 + b"</r>")


def record_streams():
    # Every option and source, records kept past their stream, and a cycle through a key
    # that an intern dictionary of yours supplied.
    kept = [
        tagwire.to_dict(RECORD_DOC, comment_key="#c", namespace_separator=":", force_list="i"),
        tagwire.to_dict(io.BytesIO(RECORD_DOC), attr_prefix="", text_key="$", force_list=True,
                        strip_whitespace=False, chunk_size=7),
        tagwire.to_dict(RECORD_DOC.decode(), namespace_separator=" ", clark_names=True),
        list(tagwire.records(memoryview(RECORD_DOC), ["i", "{urn:p}i"], namespace_separator=" ",
                             clark_names=True, positions=True, max_depth=5)),
    ]
    key = Name("a")
    cyclic = tagwire.to_dict(b"<d a='1'/>", attr_prefix="", intern={"a": key})
    key.back = cyclic
    return kept


def record_streams_failing():
    it = tagwire.records(RECORD_DOC[:-10] + b"</x></r>", "i")
    next(it)
    with pytest.raises(tagwire.ExpatError):
        list(it)
    for doc, options in [(b"<!DOCTYPE d [<!ENTITY e 'x'>]><d/>", {}),
                         (b"<d><e><f/></e></d>", {"max_depth": 1}),
                         (b"<!DOCTYPE d><d/>", {"forbid_dtd": True})]:
        with pytest.raises(tagwire.RefusedError):
            tagwire.to_dict(doc, **options)
    for options in [{"force_list": 1}, {"force_list": ["a", 1]}, {"attr_prefix": 1},
                    {"text_key": "\0"}, {"clark_names": True}, {"tag": "a"}]:
        with pytest.raises((TypeError, ValueError)):
            tagwire.to_dict(RECORD_DOC, **options)
    with pytest.raises(Boom):
        tagwire.to_dict(FailingRead(Boom))
    # Dropped half-way, with a document and a file still held.
    it = tagwire.records(bytearray(RECORD_DOC), "i")
    next(it)
    it = tagwire.records(io.BytesIO(RECORD_DOC), "i", chunk_size=64)
    next(it)


# (scenario, runs): the slow ones run fewer times, still far more than the margins allow.
SCENARIOS = [
    (every_handler_kind, RUNS),
    (every_handler_kind_namespaced_ordered, RUNS),
    (buffered_text_with_resizing, RUNS),
    # 3.10's codec machinery keeps blocks for a few thousand runs before it settles.
    (unknown_single_byte_encoding, 1000),
    (own_intern_dictionary, RUNS),
    (bad_int_result, RUNS),
    (sub_parser_outlives_parent, RUNS),
    (sub_parser_fails, RUNS),
    (expat_error, RUNS),
    (parse_file_failures, 1000),
    (refusals, 1000),
    (refused_encodings, 1000),
    (refused_reentry, RUNS),
    (failed_buffer_flush_in_setter, RUNS),
    (protection_limits, 1000),
    (iterparse_every_event, RUNS),
    (event_parser_fed_while_reading, RUNS),
    (event_streams_failing, 1000),
    (event_streams_dropped_half_way, RUNS),
    (lazy_attribute_mappings, RUNS),
    (streams_without_deferral, RUNS),
    (steered_streams, 1000),
    (record_streams, 1000),
    (record_streams_failing, 1000),
]


@pytest.mark.parametrize(
    "scenario, runs", SCENARIOS, ids=[f.__name__.replace("_", "-") for f, _ in SCENARIOS]
)
def test_scenario_keeps_memory_flat(scenario, runs):
    assert_flat(scenario, runs)


def test_the_check_sees_a_leak():
    # One small object kept per run must show, or the margins are too wide.
    kept = []
    with pytest.raises(pytest.fail.Exception):
        assert_flat(lambda: kept.append(object()))
