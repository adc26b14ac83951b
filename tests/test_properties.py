"""Properties over many inputs: how a document is cut into pieces never changes what the handlers
see or which error is reported, and no input makes the parser fail in any other way than ExpatError."""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tagwire
from conftest import Recorder, SmallReads, joined

# No deadline: how long an example takes is not what these tests are about.
relaxed = settings(deadline=None, suppress_health_check=[HealthCheck.too_slow])

def plain():
    return tagwire.ParserCreate()


def namespaced():
    return tagwire.ParserCreate(namespace_separator="}")


def namespaced_triplets():
    parser = tagwire.ParserCreate(namespace_separator=" ")
    parser.namespace_prefixes = True
    return parser


def ordered_specified():
    parser = tagwire.ParserCreate()
    parser.ordered_attributes = True
    parser.specified_attributes = True
    return parser


KINDS = [plain, namespaced, namespaced_triplets, ordered_specified]

DOCUMENTS = [
    b'<?xml version="1.0" encoding="utf-8"?>\n'
    b'<doc a="1" b="x&amp;y">text &amp; more &#xe9;&#233;\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80'
    b"<e/>\n<f g='h'>in f</f>tail</doc>\n",
    b"<!DOCTYPE doc [\n"
    b"  <!ELEMENT doc (#PCDATA|e|f)*>\n"
    b"  <!ELEMENT e EMPTY>\n"
    b"  <!ELEMENT f ((e|doc)+,e?)>\n"
    b'  <!ATTLIST e a CDATA "dflt" b (x|y) #IMPLIED c ID #REQUIRED>\n'
    b'  <!ENTITY int "internal &#38;#38; text">\n'
    b'  <!ENTITY ext SYSTEM "ext.xml">\n'
    b'  <!NOTATION n PUBLIC "-//n//EN">\n'
    b'  <!ENTITY unp SYSTEM "u.bin" NDATA n>\n'
    b'  <!ENTITY % pe "ignored">\n'
    b"  <!-- comment in the DTD --><?pi-in-dtd data?>\n"
    b"]>\n"
    b'<doc>&int;<e c="i1"/>&ext;<e c="i2" a="set"/>&int;&int;</doc>',
    b"<?first pi?><!--c1--><doc><![CDATA[<not markup> & ]]]]><![CDATA[>]]>"
    b"<!--c2--><?target some data?>"
    + b"x" * 300
    + b"&lt;"
    + b"y" * 5000
    + b"</doc><!--after--><?last?>",
    b'<r xmlns="urn:default" xmlns:p="urn:p"><p:a p:x="1" y="2"><b xmlns="">t</b></p:a>'
    b'<p:c xmlns:p="urn:other"/></r>',
    b"<doc>line one\r\nline two\rline three\n\r\n<e a='v\r\nw'/></doc>",
    b'<?xml version="1.0" standalone="no"?><!DOCTYPE doc SYSTEM "d.dtd"><doc>&skipped;</doc>',
    b'<?xml version="1.0" encoding="iso-8859-1"?><doc \xe9="\xe8">caf\xe9 \xff</doc>',
    "<?xml version='1.0' encoding='utf-16'?><doc a='\u00e9'>\u20ac \U0001f600 text</doc>".encode(
        "utf-16"
    ),
    b"<a><b><c><d><e><f><g>" + b"deep " * 40 + b"</g></f></e></d></c></b></a>",
]

MALFORMED = [
    b"<doc></dox>",
    b"<doc>",
    b"<doc/><more/>",
    b"<doc a='1' a='2'/>",
    b"<doc>&undefined;</doc>",
    b"<doc>&#0;</doc>",
    b"<doc>\xc3</doc>",
    b"<doc>\xff\xfe</doc>",
    b"<doc><![CDATA[never closed</doc>",
    b"<doc><!-- a -- b --></doc>",
    b"<doc attr=noquotes/>",
    b'<?xml version="1.0"?><?xml version="1.0"?><doc/>',
    b"<!DOCTYPE doc [<!ELEMENT doc (a,|b)>]><doc/>",
    b'<!DOCTYPE doc [<!ENTITY e "&e;">]><doc>&e;</doc>',
    b"<p:doc xmlns:q='urn:q'/>",
    b"<doc>text" + b"y" * 3000 + b"<</doc>",
    b"",
    b"   ",
]


def split(data, cuts):
    points = sorted({min(cut, len(data)) for cut in cuts})
    pieces, start = [], 0
    for point in points:
        pieces.append(data[start:point])
        start = point
    pieces.append(data[start:])
    return pieces


def feed_pieces(parser, pieces, via_file):
    if via_file is not None:
        parser.ParseFile(SmallReads(b"".join(pieces), step=via_file))
        return
    for piece in pieces:
        parser.Parse(piece, False)
    parser.Parse(b"", True)


def record(kind, doc, pieces, buffer_size=None, via_file=None):
    parser = kind()
    if buffer_size is not None:
        parser.buffer_size = buffer_size
    rec = Recorder(parser)
    feed_pieces(parser, pieces, via_file)
    return joined(rec.calls)


def error_code(kind, pieces, via_file=None):
    """Expat's error code for the document, or None if this kind of parser accepts it."""
    parser = kind()
    parser.buffer_text = True
    Recorder(parser)
    try:
        feed_pieces(parser, pieces, via_file)
    except tagwire.ExpatError as error:
        return error.code
    return None




@st.composite
def cut_up(draw, documents):
    """A document and up to 16 places to cut it."""
    doc = draw(st.sampled_from(documents))
    return doc, draw(st.lists(st.integers(0, len(doc)), max_size=16))


cuts = st.lists(st.integers(0, 400), max_size=16)
buffer_sizes = st.sampled_from([1, 2, 3, 7, 64, 8192])
file_steps = st.one_of(st.none(), st.integers(1, 2048))


@pytest.mark.parametrize("kind", KINDS, ids=[k.__name__ for k in KINDS])
@relaxed
@given(doc_cuts=cut_up(DOCUMENTS), size=buffer_sizes, via_file=file_steps)
def test_pieces_with_buffering_deliver_the_events_of_the_whole(kind, doc_cuts, size, via_file):
    doc, cuts = doc_cuts
    reference = record(kind, doc, [doc])
    assert record(kind, doc, [doc], buffer_size=size) == reference
    assert record(kind, doc, split(doc, cuts), buffer_size=size, via_file=via_file) == reference


@pytest.mark.parametrize("kind", KINDS, ids=[k.__name__ for k in KINDS])
@relaxed
@given(doc_cuts=cut_up(MALFORMED), via_file=file_steps)
def test_malformed_document_error_code_does_not_depend_on_pieces(kind, doc_cuts, via_file):
    doc, cuts = doc_cuts
    whole = error_code(kind, [doc])
    assert whole is not None or kind is plain or kind is ordered_specified
    assert error_code(kind, split(doc, cuts), via_file) == whole


FRAGMENTS = [
    b"<", b">", b"</", b"/>", b"doc", b"a", b"p:b", b"xmlns", b"xmlns:p", b"=", b'"', b"'",
    b"&", b";", b"&amp;", b"&#", b"&#x", b"41", b"e9", b"&e;", b"%p;", b" ", b"\n", b"\r",
    b"<!--", b"-->", b"<?", b"?>", b"<![CDATA[", b"]]>", b"<!DOCTYPE", b"[", b"]",
    b"<!ELEMENT", b"<!ATTLIST", b"<!ENTITY", b"<!NOTATION", b"%", b"SYSTEM", b"PUBLIC",
    b'"x.dtd"', b"NDATA", b"(", b")", b"|", b",", b"*", b"+", b"?", b"#PCDATA", b"EMPTY",
    b"ANY", b"CDATA", b"#IMPLIED", b"#REQUIRED", b"#FIXED", b"\xc3\xa9", b"\xe2\x82\xac",
    b"\xc3", b"\xff", b"\x00", b"\x80", b"text",
]
PREFIXES = [b"", b"<doc>", b'<?xml version="1.0"?>', b"<!DOCTYPE doc [", b"\xef\xbb\xbf<d>"]

xmlish = st.builds(
    lambda prefix, parts: prefix + b"".join(parts),
    st.sampled_from(PREFIXES),
    st.lists(st.sampled_from(FRAGMENTS), max_size=60),
)


@pytest.mark.parametrize("kind", KINDS, ids=[k.__name__ for k in KINDS])
@relaxed
@given(
    data=st.one_of(st.binary(max_size=300), xmlish),
    cuts=cuts,
    buffering=st.booleans(),
)
def test_any_bytes_parse_or_raise_expat_error(kind, data, cuts, buffering):
    parser = kind()
    parser.buffer_text = buffering
    rec = Recorder(parser)
    try:
        feed_pieces(parser, split(data, cuts), None)
    except tagwire.ExpatError as error:
        assert error.code > 0
    for _, args in rec.calls:
        for arg in args:
            if isinstance(arg, str):
                arg.encode("utf-8")
