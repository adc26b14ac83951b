"""What users steer in the event streams: tag filters, {uri}local names, positions, and the
refusals of untrusted input (forbid_dtd, forbid_entities, max_depth).

Each option's stream is checked against one built without it: the unfiltered stream
filtered here, names rewritten here, positions read from the handler interface at the same
events.
"""

import io
import itertools
import re

import pytest

import tagwire

ALL_EVENTS = ("start", "end", "text", "comment", "pi")
NS_EVENTS = ALL_EVENTS + ("start-ns", "end-ns")
PULLERS = ["iterparse", "EventParser"]


def pull(puller, doc, events, size=65536, **options):
    """(pairs, error, positions): the stream, the error that ended it, and with
    positions=True the position after each pair."""
    out, where = [], []
    try:
        if puller == "iterparse":
            it = tagwire.iterparse(io.BytesIO(doc), events, chunk_size=size, **options)
            for event, value in it:
                out.append((event, value))
                if options.get("positions"):
                    where.append(it.position)
        else:
            p = tagwire.EventParser(events, **options)
            for i in range(0, len(doc), size):
                p.feed(doc[i : i + size])
                for event, value in p.read_events():
                    out.append((event, value))
                    if options.get("positions"):
                        where.append(p.position)
            p.close()
            for event, value in p.read_events():
                out.append((event, value))
                if options.get("positions"):
                    where.append(p.position)
    except tagwire.ExpatError as e:
        return out, e, where
    return out, None, where


def merge_text(pairs):
    out = []
    for pair in pairs:
        if pair[0] == "text" and out and out[-1][0] == "text":
            out[-1] = ("text", out[-1][1] + pair[1])
        else:
            out.append(pair)
    return out


def filtered(pairs, tags, events):
    """What tag= promises, built from the stream of every event: start and end of matching
    elements only, text, comments and PIs only inside one, namespace events untouched, and
    text merged across what is left out."""
    inside = 0
    out = []
    for event, value in pairs:
        if event == "start" and value[0] in tags:
            inside += 1
        elif event == "end" and value in tags:
            inside -= 1
            if event in events:
                out.append((event, value))
            continue
        keep = {
            "start": event == "start" and value[0] in tags,
            "end": False,
            "text": inside > 0,
            "comment": inside > 0,
            "pi": inside > 0,
        }.get(event, True)
        if keep and event in events:
            out.append((event, value))
    return merge_text(out)


FEED = (
    b"<?xml version='1.0'?>\n<!--top--><?top x?>"
    b"<rss><channel><title>Chan</title>"
    b"<item id='1'><title>One <b>bold</b> &amp; more</title><!--c--><?p d?>"
    b"<link>http://one</link></item>\n"
    b"<item id='2'><title>Two</title><item><title>nested</title></item></item>"
    b"<other a='x'><title>Other</title>text</other></channel></rss>"
)
NS_FEED = (
    b"<feed xmlns='urn:a' xmlns:m='http://m/'><entry m:k='v'><title>A</title>"
    b"<m:title>M</m:title></entry><m:entry xmlns='urn:b'><title>B</title></m:entry>"
    b"<x:title xmlns:x='urn:}b'>braced</x:title></feed>"
)


@pytest.mark.parametrize("puller", PULLERS)
@pytest.mark.parametrize("size", [1, 5, 65536])
@pytest.mark.parametrize(
    "events",
    [("start", "end"), ("end",), ("start",), ("text",), ("end", "text"), ALL_EVENTS],
)
@pytest.mark.parametrize("tag", ["title", ["item"], ("item", "link"), {"b", "nothing"}])
def test_tag_filter_is_the_stream_filtered(puller, size, events, tag):
    tags = {tag} if isinstance(tag, str) else set(tag)
    everything, error, _ = pull(puller, FEED, ALL_EVENTS, size)
    assert error is None
    got, error, _ = pull(puller, FEED, events, size, tag=tag)
    assert error is None
    assert got == filtered(everything, tags, events)
    assert got  # every filter here matches something


@pytest.mark.parametrize("puller", PULLERS)
@pytest.mark.parametrize(
    "tag, clark, tags",
    [
        ("urn:a title", False, {"urn:a title"}),
        (["{urn:a}title", "{http://m/}title"], True, {"{urn:a}title", "{http://m/}title"}),
        ("{urn:b}title", True, {"{urn:b}title"}),
        ("title", True, set()),  # namespaced elements have no bare name
        ("{urn:}b}title", True, {"{urn:}b}title"}),  # the last brace ends the URI
    ],
)
def test_tag_filter_with_namespaces(puller, tag, clark, tags):
    options = {"namespace_separator": " ", "clark_names": clark}
    everything, _, _ = pull(puller, NS_FEED, NS_EVENTS, 7, **options)
    got, error, _ = pull(puller, NS_FEED, NS_EVENTS, 7, tag=tag, **options)
    assert error is None
    assert got == filtered(everything, tags, NS_EVENTS)
    # Namespace events are never filtered out.
    assert [p for p in got if p[0].endswith("-ns")] == [
        p for p in everything if p[0].endswith("-ns")
    ]


TAG_DOC = (
    b"<r xmlns:p='u:p' xmlns:q='u}q'>0<p:a>1</p:a><a>2</a><q:a>3</q:a>"
    b"<b xmlns='u:p'>4<p:c>5</p:c></b><c>6</c></r>"
)
NO_NS = {}
SPACE = {"namespace_separator": " "}
CLARK = {"namespace_separator": " ", "clark_names": True}
PREFIXES = {"namespace_separator": " ", "namespace_prefixes": True}
COLON = {"namespace_separator": ":", "clark_names": True}  # the URIs hold the separator
EMPTY = {"namespace_separator": ""}


# (tag, options, the names of the elements it selects, as the stream reports them)
TAG_FORMS = [
    ("*", NO_NS, {"r", "p:a", "a", "q:a", "b", "p:c", "c"}),
    ("*", SPACE, {"r", "u:p a", "a", "u}q a", "u:p b", "u:p c", "c"}),
    ("{*}*", CLARK, {"r", "{u:p}a", "a", "{u}q}a", "{u:p}b", "{u:p}c", "c"}),
    ("*", EMPTY, {"r", "u:pa", "a", "u}qa", "u:pb", "u:pc", "c"}),
    ("p:a", NO_NS, {"p:a"}),
    ("a", CLARK, {"a"}),  # a plain name is in no namespace
    ("u:p a", SPACE, {"u:p a"}),  # or as Expat reports it
    ("{u:p}a", SPACE, {"u:p a"}),
    ("{u:p}a", CLARK, {"{u:p}a"}),
    ("{u:p}a", PREFIXES, {"u:p a p"}),
    ("{u:p}b", PREFIXES, {"u:p b"}),
    ("{u:p}a", EMPTY, {"u:pa"}),
    ("{u}q}a", SPACE, {"u}q a"}),  # the last brace ends the URI
    ("{}a", SPACE, {"a"}),
    ("{}a", EMPTY, {"a"}),
    ("{u:p}*", SPACE, {"u:p a", "u:p b", "u:p c"}),
    ("{u:p}*", PREFIXES, {"u:p a p", "u:p b", "u:p c p"}),
    ("{u:p}*", COLON, {"{u:p}a", "{u:p}b", "{u:p}c"}),
    ("{u}q}*", CLARK, {"{u}q}a"}),
    ("{*}a", CLARK, {"{u:p}a", "a", "{u}q}a"}),
    ("{*}a", PREFIXES, {"u:p a p", "a", "u}q a q"}),
    ("{*}a", COLON, {"{u:p}a", "a", "{u}q}a"}),
    ("{*}p", PREFIXES, set()),  # a prefix is no local name
    ("{}*", CLARK, {"r", "a", "c"}),
    ("{}*", PREFIXES, {"r", "a", "c"}),
    (["{u:p}c", "{*}a", "r"], SPACE, {"u:p c", "u:p a", "a", "u}q a", "r"}),
    (["c", "*"], SPACE, {"r", "u:p a", "a", "u}q a", "u:p b", "u:p c", "c"}),
    ("{u:p}", SPACE, set()),  # no element has an empty local name
    ("{*}", CLARK, set()),
]


@pytest.mark.parametrize("puller", PULLERS)
@pytest.mark.parametrize("tag, options, names", TAG_FORMS)
def test_tag_forms(puller, tag, options, names):
    everything, _, _ = pull(puller, TAG_DOC, ALL_EVENTS, 5, **options)
    got, error, _ = pull(puller, TAG_DOC, ALL_EVENTS, 5, tag=tag, **options)
    assert error is None
    assert got == filtered(everything, names, ALL_EVENTS)
    assert {value[0] for event, value in got if event == "start"} == names


ROUND_TRIP_DOC = (
    b"<r xmlns='u:r' xmlns:a='x}y' xmlns:b='x{y}' xmlns:c='s!t:u'>"
    b"<a:e a:k='1'/><b:e/><c:e/><e/><f xmlns=''><e/></f><b:f/></r>"
)


@pytest.mark.parametrize("separator", [" ", ":", "!"])
def test_clark_names_and_tag_forms_agree(separator):
    # {uri}local out of Expat's names (clark_names) and back into them (tag=) are one
    # pair of conversions: each name the stream gives selects, as a tag, exactly the
    # elements given that name, with clark_names on or off; "{}local" is the plain name.
    def ends(clark, tag=None):
        options = {"namespace_separator": separator, "clark_names": clark, "tag": tag}
        got, error, _ = pull("iterparse", ROUND_TRIP_DOC, ("end",), **options)
        assert error is None
        return [name for _, name in got]

    expat, clark = ends(False), ends(True)
    assert "{x}y}e" in clark
    for name in set(clark):
        chosen = [i for i, c in enumerate(clark) if c == name]
        forms = [name] if name.startswith("{") else [name, "{}" + name]
        for form in forms:
            assert ends(True, form) == [clark[i] for i in chosen]
            assert ends(False, form) == [expat[i] for i in chosen]


def test_elements_left_out_cost_no_conversion():
    # Nothing of an element the filter leaves out reaches the interning: neither its name
    # nor its attributes' names.
    names = {}
    doc = b"<root skip='1'><item a='1'><x b='2'>t</x></item><other c='3'/></root>"
    got = list(tagwire.iterparse(io.BytesIO(doc), ("start", "end"), tag="item", intern=names))
    assert got == [("start", ("item", {"a": "1"})), ("end", "item")]
    assert set(names) == {"item", "a"}


CLARK_DOC = (
    b"<r xmlns='urn:r' xmlns:p='http://p.example/a:b' a='plain' p:q='ns'>"
    b"<p:e p:q='1'/><e xmlns=''>unqualified</e></r>"
)


@pytest.mark.parametrize("separator", [" ", ":", "}", "!", "\x01"])
@pytest.mark.parametrize("puller", PULLERS)
@pytest.mark.parametrize("lazy", [False, True], ids=["dict", "lazy"])
def test_clark_names(separator, puller, lazy):
    # The URI may hold the separator (':' here); names without a namespace stay as they are,
    # in lazy attribute mappings as in dicts.
    def clark(name):
        uri, sep, local = name.rpartition(separator)
        return "{%s}%s" % (uri, local) if sep else name

    plain, _, _ = pull(puller, CLARK_DOC, NS_EVENTS, 3, namespace_separator=separator)
    expected = []
    for event, value in plain:
        if event == "start":
            value = (clark(value[0]), {clark(k): v for k, v in value[1].items()})
        elif event == "end":
            value = clark(value)
        expected.append((event, value))
    got, error, _ = pull(puller, CLARK_DOC, NS_EVENTS, 3, namespace_separator=separator,
                         clark_names=True, lazy_attributes=lazy)
    assert error is None
    assert got == expected
    assert ("start", ("{http://p.example/a:b}e", {"{http://p.example/a:b}q": "1"})) in got


def test_clark_names_are_interned_once():
    names = {}
    doc = b"<r xmlns='urn:x'>" + b"<item/>" * 3 + b"</r>"
    ends = [value for event, value in tagwire.iterparse(
        io.BytesIO(doc), ("end",), namespace_separator=" ", clark_names=True, intern=names)]
    assert ends == ["{urn:x}item"] * 3 + ["{urn:x}r"]
    assert ends[0] is ends[1] is ends[2] is names["{urn:x}item"]
    assert "urn:x item" not in names


def handler_positions(doc, events):
    """Where the handler interface is, by CurrentLineNumber and CurrentColumnNumber, at each
    event; text is where its first piece is. Both element handlers are always set: only
    then does Expat report an empty-element tag's end where the tag ends."""
    p = tagwire.ParserCreate()
    out = []

    def at(event):
        if event not in events:
            return lambda *args: None
        return lambda *args: out.append((event, (p.CurrentLineNumber, p.CurrentColumnNumber)))

    def text(data):
        if not out or out[-1][0] != "text":
            at("text")()

    names = {"start": "StartElementHandler", "end": "EndElementHandler",
             "comment": "CommentHandler", "pi": "ProcessingInstructionHandler"}
    for event in set(events) | {"start", "end"}:
        if event == "text":
            p.CharacterDataHandler = text
        else:
            setattr(p, names[event], at(event))
    p.Parse(doc, True)
    return out


POSITION_DOC = (
    b"<?xml version='1.0'?>\n<!-- one -->\n<doc a='1'>\n  text\r\n  <e/>tail\n"
    b"  <?pi data?>\n  <f>caf\xc3\xa9 \xe4\xb8\xad</f>\xe4\xb8\xad<g\n   b='2'/>\n</doc>\n"
)


@pytest.mark.parametrize("puller", PULLERS)
@pytest.mark.parametrize("size", [1, 4, 65536])
@pytest.mark.parametrize("events", [ALL_EVENTS, ("end",), ("start", "text")])
def test_positions_are_where_expat_is_at_each_event(puller, size, events):
    got, error, where = pull(puller, POSITION_DOC, events, size, positions=True)
    assert error is None
    expected = handler_positions(POSITION_DOC, events)
    assert [(pair[0], pos) for pair, pos in zip(got, where)] == expected
    # The same events as without the option.
    assert got == pull(puller, POSITION_DOC, events, size)[0]


EMPTY_TAGS = {
    "namespaced": b"<r xmlns:p='u:p'><p:a xmlns:q='u:q'/></r>",
    "plain": b"<a/>",
}
# Where the full stream (every event below, with a namespace separator) is at each event.
EMPTY_TAG_POSITIONS = {
    "namespaced": [("start-ns", (1, 0)), ("start", (1, 0)), ("start-ns", (1, 17)),
                   ("start", (1, 17)), ("end", (1, 37)), ("end-ns", (1, 37)),
                   ("end", (1, 37)), ("end-ns", (1, 37))],
    "plain": [("start", (1, 0)), ("end", (1, 4))],
}
ELEMENT_EVENTS = ("start", "end", "start-ns", "end-ns")


@pytest.mark.parametrize("puller", PULLERS)
@pytest.mark.parametrize("options", [{}, {"max_depth": 9}], ids=["no-option", "max_depth"])
@pytest.mark.parametrize(
    "events",
    [events for n in range(1, 5) for events in itertools.combinations(ELEMENT_EVENTS, n)]
    + [("end", "text"), ("end-ns", "comment")],
    ids="-".join,
)
@pytest.mark.parametrize("doc", sorted(EMPTY_TAGS))
def test_positions_do_not_depend_on_the_events_asked_for(puller, options, events, doc):
    # An empty-element tag's "end" and "end-ns" are where the tag ends, also when "start"
    # is not asked for.
    got, error, where = pull(puller, EMPTY_TAGS[doc], events, namespace_separator=" ",
                             positions=True, **options)
    assert error is None
    assert [(pair[0], pos) for pair, pos in zip(got, where)] == [
        (event, pos) for event, pos in EMPTY_TAG_POSITIONS[doc] if event in events
    ]


def test_position_before_the_first_event_and_without_the_option():
    p = tagwire.EventParser(positions=True)
    assert p.position is None
    p.feed(b"<a>\n<b/>")
    reader = p.read_events()
    assert p.position is None  # nothing handed out yet
    next(reader)
    assert p.position == (1, 0)
    next(reader)
    assert p.position == (2, 0)
    for stream in [tagwire.EventParser(), tagwire.iterparse(io.BytesIO(b"<a/>"))]:
        with pytest.raises(AttributeError, match="positions=True"):
            stream.position
    it = tagwire.iterparse(io.BytesIO(b"<a/>"), positions=True)
    assert it.position is None
    assert [it.position for _ in it] == [(1, 0), (1, 4)]  # as Expat counts an empty tag


DTD_DOC = b"<?xml version='1.0'?>\n<!DOCTYPE doc [\n<!ENTITY e 'x'>\n]>\n<doc>&e;</doc>"
PE_DOC = b"<!DOCTYPE doc [<!ENTITY % p 'x'>]><doc/>"
DEEP = b"<a>1<b>2<c>3<d/></c></b></a>"


# (document, options, refused, line, column, what the message names, events handed out)
REFUSALS = [
    (DTD_DOC, {"forbid_dtd": True}, "forbid_dtd", 2, 14, "document type declaration 'doc'", []),
    (b"<!DOCTYPE d><d/>", {"forbid_dtd": True}, "forbid_dtd", 1, 11, "'d'", []),
    (DTD_DOC, {"forbid_entities": True}, "forbid_entities", 3, 11, "entity declaration 'e'",
     []),
    (PE_DOC, {"forbid_entities": True}, "forbid_entities", 1, 28,
     "parameter entity declaration 'p'", []),
    (b"<!DOCTYPE d [<!ENTITY u SYSTEM 'x' NDATA n>]><d/>", {"forbid_entities": True},
     "forbid_entities", 1, 41, "entity declaration 'u'", []),
    # An external parsed entity is reported at its closing '>'.
    (b"<!DOCTYPE d [<!ENTITY x SYSTEM 'x'\n>]><d/>", {"forbid_entities": True},
     "forbid_entities", 2, 0, "entity declaration 'x'", []),
    (DEEP, {"max_depth": 3}, "max_depth", 1, 12, "element 'd' at depth 4 (deeper than 3)",
     [("start", ("a", {})), ("text", "1"), ("start", ("b", {})), ("text", "2"),
      ("start", ("c", {})), ("text", "3")]),
    (DEEP, {"max_depth": 0}, "max_depth", 1, 0, "element 'a' at depth 1", []),
    # Past a filter too: the depth counts every element.
    (DEEP, {"max_depth": 2, "tag": "c"}, "max_depth", 1, 8, "element 'c'", []),
]


@pytest.mark.parametrize("puller", PULLERS)
@pytest.mark.parametrize("size", [1, 65536])
@pytest.mark.parametrize(
    "doc, options, refused, line, column, what, before", REFUSALS,
    ids=[f"{r[2]}-{i}" for i, r in enumerate(REFUSALS)],
)
def test_refusals(puller, size, doc, options, refused, line, column, what, before):
    got, error, _ = pull(puller, doc, ("start", "end", "text"), size, **options)
    assert got == before
    assert type(error) is tagwire.RefusedError
    assert isinstance(error, tagwire.ExpatError)
    assert error.refused == refused
    assert (error.lineno, error.offset) == (line, column)
    assert error.code == tagwire.errors.codes[tagwire.errors.XML_ERROR_ABORTED]
    assert what in str(error)
    assert str(error).endswith(f"refused by {refused}: line {line}, column {column}")


def test_a_refused_stream_stays_ended():
    p = tagwire.EventParser(max_depth=1)
    p.feed(b"<a><b>")
    with pytest.raises(tagwire.RefusedError):
        list(p.read_events())
    with pytest.raises(RuntimeError):
        p.feed(b"</b></a>")


@pytest.mark.parametrize(
    "doc, options",
    [
        (DEEP, {"max_depth": 4}),
        (b"<a/>", {"max_depth": 1}),
        (DEEP, {"max_depth": 2**100}),
        (b"<?xml version='1.0'?><!--c--><a>&amp;</a>", {"forbid_dtd": True}),
        (b"<!DOCTYPE d [<!ELEMENT d ANY><!ATTLIST d x CDATA 'y'>]><d/>",
         {"forbid_entities": True}),
    ],
)
def test_what_the_limits_allow_is_the_plain_stream(doc, options):
    for puller in PULLERS:
        assert pull(puller, doc, ALL_EVENTS, 3, **options) == pull(puller, doc, ALL_EVENTS, 3)


def test_options_off_give_the_plain_stream():
    off = dict(tag=None, clark_names=False, positions=False, forbid_dtd=False,
               forbid_entities=False, max_depth=None)
    for doc in [FEED, NS_FEED, DTD_DOC, POSITION_DOC]:
        for puller in PULLERS:
            assert pull(puller, doc, ALL_EVENTS, 5, **off) == pull(puller, doc, ALL_EVENTS, 5)


# (options, exception, message)
MISUSE = [
    ({"tag": 3}, TypeError, "tag must be a str or an iterable of str, not int"),
    ({"tag": b"item"}, TypeError, "tag must be a str or an iterable of str, not bytes"),
    ({"tag": ["item", None]}, TypeError, "tag names must be str, not NoneType"),
    ({"tag": []}, ValueError, "tag must name at least one element"),
    ({"tag": "{u}a"}, ValueError,
     "tag '{u}a' can match no element without a namespace_separator"),
    ({"tag": ["a", "{}a"]}, ValueError, "tag '{}a' can match no element without"),
    ({"tag": "{*}*"}, ValueError, "tag '{*}*' can match no element without"),
    ({"tag": "{*}a", "namespace_separator": ""}, ValueError,
     "tag '{*}a' needs a namespace_separator of one character that no name can hold"),
    ({"tag": "{u}*", "namespace_separator": "-"}, ValueError, "that no name can hold"),
    ({"tag": "{}*", "namespace_separator": "x"}, ValueError, "that no name can hold"),
    ({"max_depth": -1}, ValueError, "max_depth must be 0 or more, not -1"),
    ({"max_depth": 2.0}, TypeError, "max_depth must be an int or None, not float"),
    ({"max_depth": "3"}, TypeError, "max_depth must be an int or None, not str"),
    ({"max_depth": True}, TypeError, "max_depth must be an int or None, not bool"),
    ({"clark_names": True}, ValueError, "clark_names needs a namespace_separator"),
    ({"clark_names": True, "namespace_separator": ""}, ValueError,
     "clark_names needs a namespace_separator of one character"),
    ({"clark_names": True, "namespace_separator": "x"}, ValueError, "that no name can hold"),
    ({"clark_names": True, "namespace_separator": "-"}, ValueError, "that no name can hold"),
    ({"clark_names": True, "namespace_separator": " ", "namespace_prefixes": True},
     ValueError, "cannot be combined"),
]


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError


@pytest.mark.parametrize("options, exc, message", MISUSE)
def test_misuse(options, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        tagwire.EventParser(**options)
    with pytest.raises(exc, match=re.escape(message)):
        tagwire.iterparse(io.BytesIO(b"<a/>"), **options)


@pytest.mark.parametrize("flag", ["clark_names", "positions", "forbid_dtd", "forbid_entities"])
def test_flag_whose_truth_fails(flag):
    with pytest.raises(ZeroDivisionError):
        tagwire.EventParser(namespace_separator=" ", **{flag: BadBool()})


def test_tag_from_a_failing_iterable():
    def names():
        yield "a"
        raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        tagwire.EventParser(tag=names())
