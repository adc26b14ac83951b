"""records() and to_dict(): each element's value built in C, as the converter whose
conventions they follow builds it with its defaults.

The expected values are written from the rules: an element with no attributes and no
children is its text (stripped) or None; otherwise a dict of its attributes in document
order, its children in the order their names first appear (a name met again gathers a list),
then its text, joined across its children. Key order is part of each value, so the tables
compare values with their order. A property test checks the same against bench/converter.py,
the converter's algorithm written in Python over tagwire's handlers.
"""

import inspect
import os
import pathlib
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tagwire

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
import converter  # noqa: E402

relaxed = settings(deadline=None, suppress_health_check=[HealthCheck.too_slow])


def ordered(value):
    """value with every dict as a list of its items, so that == sees key order."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value


class Pieces:
    """A binary or text file that hands out at most size bytes or characters per read."""

    def __init__(self, data, size):
        self.data, self.size, self.at = data, size, 0

    def read(self, n):
        piece = self.data[self.at : self.at + min(n, self.size)]
        self.at += len(piece)
        return piece


# Every form of source, each given the same UTF-8 document (bytes).
SOURCES = {
    "bytes": lambda doc, tmp: doc,
    "str": lambda doc, tmp: doc.decode("utf-8"),
    "bytearray": lambda doc, tmp: bytearray(doc),
    "memoryview": lambda doc, tmp: memoryview(b"--" + doc)[2:],
    "binary-file": lambda doc, tmp: Pieces(doc, 3),
    "text-file": lambda doc, tmp: Pieces(doc.decode("utf-8"), 2),
    "path": lambda doc, tmp: written(tmp / "doc.xml", doc),
}


def written(path, doc):
    path.write_bytes(doc)
    return path


@pytest.fixture(params=list(SOURCES))
def source(request, tmp_path):
    return lambda doc: SOURCES[request.param](doc, tmp_path)


NS = b"<p:a xmlns:p='u:p' xmlns='u:d' k='1'><p:b p:k='2'>t</p:b><c/></p:a>"
MIXED = b"<a>\n  <b>1</b>\n  <c>2</c>\n</a>"
DEFAULTS = b"<!DOCTYPE a [<!ATTLIST a d CDATA 'dv' x CDATA #IMPLIED>]><a x='1'/>"
COMMENTS = b"<!-- before --><a>x<!-- in -->y<b/></a><!--after-->"
CK = {"comment_key": "#comment"}

# (id, document, options, the value of to_dict)
TO_DICT = [
    # An element with no attributes and no children: its text, or None.
    ("text", b"<a>data</a>", {}, {"a": "data"}),
    ("empty-element-tag", b"<a/>", {}, {"a": None}),
    ("start-and-end-tag", b"<a></a>", {}, {"a": None}),
    ("white-space-only", b"<a> \n\t </a>", {}, {"a": None}),
    ("white-space-kept", b"<a> \n </a>", {"strip_whitespace": False}, {"a": " \n "}),
    ("inner-space-kept", b"<a>  two  words  </a>", {}, {"a": "two  words"}),
    ("cdata-and-references", b"<a>x &amp; <![CDATA[<y>]]> &#65;&#x42;</a>", {}, {"a": "x & <y> AB"}),
    ("line-ends", b"<a>x\r\ny\rz</a>", {}, {"a": "x\ny\nz"}),
    # Stripped as str.strip() strips: the interpreter's white space, beyond ASCII too.
    ("unicode-white-space", b"<a>&#160;&#x3000;&#13;mid&#x2028; &#x85;</a>", {}, {"a": "mid"}),
    ("not-white-space", "<a>\u200bx\u00ad</a>".encode(), {}, {"a": "\u200bx\u00ad"}),
    ("non-ascii", "<a> caf\u00e9 \U0001f600 </a>".encode(), {}, {"a": "caf\u00e9 \U0001f600"}),
    # Otherwise a dict: attributes in document order, children, then the text.
    ("attributes", b"<a href='x' id='1'/>", {}, {"a": {"@href": "x", "@id": "1"}}),
    ("attributes-and-text", b"<a href='x'>123</a>", {}, {"a": {"@href": "x", "#text": "123"}}),
    ("attributes-white-space", b"<a b='1'>  </a>", {}, {"a": {"@b": "1"}}),
    ("attributes-white-space-kept", b"<a b='1'> </a>", {"strip_whitespace": False},
     {"a": {"@b": "1", "#text": " "}}),
    ("text-around-a-child", b"<a>abc<b/>def</a>", {}, {"a": {"b": None, "#text": "abcdef"}}),
    ("joined-then-stripped", b"<a> abc <b/> def </a>", {}, {"a": {"b": None, "#text": "abc  def"}}),
    ("text-before-children", b"<a>head<b/><c/></a>", {}, {"a": {"b": None, "c": None, "#text": "head"}}),
    ("nested-mixed", b"<a>abc<b>123<c/>456</b>def</a>", {},
     {"a": {"b": {"c": None, "#text": "123456"}, "#text": "abcdef"}}),
    ("indented", MIXED, {}, {"a": {"b": "1", "c": "2"}}),
    ("indented-kept", MIXED, {"strip_whitespace": False},
     {"a": {"b": "1", "c": "2", "#text": "\n  \n  \n"}}),
    ("repeat", b"<a><b>1</b><b>2</b><b>3</b></a>", {}, {"a": {"b": ["1", "2", "3"]}}),
    ("repeat-apart", b"<a><b>1</b><c/><b>2</b></a>", {}, {"a": {"b": ["1", "2"], "c": None}}),
    ("repeat-mixed-values", b"<a><b/><b>x</b><b k='v'/></a>", {},
     {"a": {"b": [None, "x", {"@k": "v"}]}}),
    ("attribute-and-child-one-key", b"<a b='attr'><b>child</b></a>", {"attr_prefix": ""},
     {"a": {"b": ["attr", "child"]}}),
    ("text-key-and-child-one-key", b"<a><t>c</t>x</a>", {"text_key": "t"}, {"a": {"t": ["c", "x"]}}),
    ("own-prefix-and-text-key", b"<a id='1'>x</a>", {"attr_prefix": "-", "text_key": "$"},
     {"a": {"-id": "1", "$": "x"}}),
    ("non-ascii-prefix", b"<a id='1'/>", {"attr_prefix": "\u00e9"}, {"a": {"\u00e9id": "1"}}),
    ("dtd-defaults-last", DEFAULTS, {}, {"a": {"@x": "1", "@d": "dv"}}),
    ("specified-only", DEFAULTS, {"specified_attributes": True}, {"a": {"@x": "1"}}),
    # force_list: a name, names, or True.
    ("force-a-name", b"<a><b>1</b><c>2</c></a>", {"force_list": "b"}, {"a": {"b": ["1"], "c": "2"}}),
    ("force-is-no-substring", b"<a><b>1</b><bb>2</bb></a>", {"force_list": "bb"},
     {"a": {"b": "1", "bb": ["2"]}}),
    ("force-names", b"<a><b>1</b><c/><d/></a>", {"force_list": ["b", "c"]},
     {"a": {"b": ["1"], "c": [None], "d": None}}),
    ("force-a-repeat", b"<a><b>1</b><b>2</b></a>", {"force_list": ("b",)}, {"a": {"b": ["1", "2"]}}),
    ("force-the-root", b"<a>t</a>", {"force_list": {"a"}}, {"a": ["t"]}),
    ("force-all", b"<a x='1'>t<b>1</b></a>", {"force_list": True},
     {"a": [{"@x": "1", "b": ["1"], "#text": ["t"]}]}),
    ("force-none", b"<a><b>1</b></a>", {"force_list": False}, {"a": {"b": "1"}}),
    ("force-empty", b"<a><b>1</b></a>", {"force_list": ()}, {"a": {"b": "1"}}),
    ("force-the-comment-key", b"<a><!--c--></a>", dict(CK, force_list=["#comment"]),
     {"a": {"#comment": ["c"]}}),
    ("force-skips-attributes", b"<a b='1'/>", {"force_list": True}, {"a": [{"@b": "1"}]}),
    # Namespaces: off, names as written; on, URIs and one @xmlns of the declarations.
    ("namespaces-off", NS, {},
     {"p:a": {"@xmlns:p": "u:p", "@xmlns": "u:d", "@k": "1", "p:b": {"@p:k": "2", "#text": "t"},
              "c": None}}),
    ("namespaces", NS, {"namespace_separator": ":"},
     {"u:p:a": {"@k": "1", "@xmlns": {"p": "u:p", "": "u:d"},
                "u:p:b": {"@u:p:k": "2", "#text": "t"}, "u:d:c": None}}),
    ("clark-names", NS, {"namespace_separator": " ", "clark_names": True},
     {"{u:p}a": {"@k": "1", "@xmlns": {"p": "u:p", "": "u:d"},
                 "{u:p}b": {"@{u:p}k": "2", "#text": "t"}, "{u:d}c": None}}),
    ("undeclared-default", b"<a xmlns='u'><b xmlns=''/></a>", {"namespace_separator": ":"},
     {"u:a": {"@xmlns": {"": "u"}, "b": {"@xmlns": {"": None}}}}),
    ("declarations-and-text", b"<a xmlns='u'>t</a>", {"namespace_separator": ":"},
     {"u:a": {"@xmlns": {"": "u"}, "#text": "t"}}),
    ("xml-prefix", b"<a xml:lang='en'/>", {"namespace_separator": ":"},
     {"a": {"@http://www.w3.org/XML/1998/namespace:lang": "en"}}),
    ("declarations-own-prefix", b"<a xmlns='u' k='v'/>", {"namespace_separator": ":", "attr_prefix": "_"},
     {"u:a": {"_k": "v", "_xmlns": {"": "u"}}}),
    # Comments: dropped, or kept under comment_key, stripped as text is.
    ("comments-dropped", COMMENTS, {}, {"a": {"b": None, "#text": "xy"}}),
    ("comments-kept", COMMENTS, CK,
     {"#comment": ["before", "after"], "a": {"#comment": "in", "b": None, "#text": "xy"}}),
    ("comment-makes-a-dict", b"<a><!--c--></a>", CK, {"a": {"#comment": "c"}}),
    ("empty-comment-kept", b"<a><!--  --></a>", CK, {"a": {"#comment": ""}}),
    ("comment-kept-whole", b"<a><!-- c --></a>", dict(CK, strip_whitespace=False),
     {"a": {"#comment": " c "}}),
    ("comments-repeat", b"<a><!--1--><b/><!--2--></a>", CK, {"a": {"#comment": ["1", "2"], "b": None}}),
    ("comment-in-the-dtd", b"<!DOCTYPE a [<!-- dtd -->]><a/>", {"comment_key": "c"},
     {"c": "dtd", "a": None}),
    # Processing instructions and the document type are dropped; entities expand when allowed.
    ("instructions-dropped", b"<?pi x?><a><?pi y?>t</a><?pi z?>", {}, {"a": "t"}),
    ("doctype-dropped", b"<!DOCTYPE a [<!ELEMENT a ANY>]><a/>", {}, {"a": None}),
    ("entities-allowed", b"<!DOCTYPE a [<!ENTITY e 'ent <b>x</b>'>]><a>&e;</a>",
     {"forbid_entities": False}, {"a": {"b": "x", "#text": "ent"}}),
    ("external-entity-skipped", b"<!DOCTYPE a [<!ENTITY e SYSTEM 'x.xml'>]><a>t&e;</a>",
     {"forbid_entities": False}, {"a": "t"}),
]


@pytest.mark.parametrize("doc, options, expected", [c[1:] for c in TO_DICT], ids=[c[0] for c in TO_DICT])
def test_to_dict_builds_the_value_the_rules_give(doc, options, expected, source):
    got = tagwire.to_dict(source(doc), **options)
    assert ordered(got) == ordered(expected)


@pytest.mark.parametrize("doc, options", [
    (b"<?xml version='1.0' encoding='iso-8859-1'?><a k='\xe9'>caf\xe9</a>", {}),
    (b"<a k='\xe9'>caf\xe9</a>", {"encoding": "iso-8859-1"}),
    ("<?xml version='1.0' encoding='iso-8859-1'?><a k='\xe9'>caf\xe9</a>", {}),
    ("<a k='\xe9'>caf\xe9</a>".encode("utf-16"), {}),
])
def test_encodings(doc, options):
    # Bytes are read in the declared encoding or the one given; a str is text already.
    assert tagwire.to_dict(doc, **options) == {"a": {"@k": "\u00e9", "#text": "caf\u00e9"}}


RECORDS = b"""<feed>
  <title>ignored</title>
  <item id='1'><name>one</name><price>1.5</price></item>
  <!-- between -->
  <group><item id='2'><name>two</name><item>inner</item></item></group>
  <item/>
</feed>"""

# (id, document, tag, options, the values records hands out)
RECORDS_CASES = [
    ("any-depth-nested-inside", RECORDS, "item", {},
     [{"@id": "1", "name": "one", "price": "1.5"}, {"@id": "2", "name": "two", "item": "inner"},
      None]),
    ("several-tags", b"<r><a>1</a><b><a>in</a></b><c>3</c></r>", ("a", "b"), {},
     ["1", {"a": "in"}]),
    ("the-root", b"<r k='v'><a/></r>", "r", {}, [{"@k": "v", "a": None}]),
    ("nothing-matches", RECORDS, "none", {}, []),
    ("comments-inside-only", RECORDS, ["group"], CK,
     [{"item": {"@id": "2", "name": "two", "item": "inner"}}]),
    ("force-inside-only", b"<r><i><i>x</i></i></r>", "i", {"force_list": "i"}, [{"i": ["x"]}]),
    ("own-declarations-only", b"<r xmlns:p='u'><p:i>1</p:i><i xmlns='w'>2</i></r>",
     ["u:i", "w:i"], {"namespace_separator": ":"}, ["1", {"@xmlns": {"": "w"}, "#text": "2"}]),
    ("clark-tag", b"<r xmlns='u'><i>1</i></r>", "{u}i", {"namespace_separator": " ", "clark_names": True},
     ["1"]),
    ("text-outside-dropped", b"<r>a<i>1</i>b<i>2</i>c</r>", "i", {"strip_whitespace": False}, ["1", "2"]),
]


@pytest.mark.parametrize("doc, tag, options, expected", [c[1:] for c in RECORDS_CASES],
                         ids=[c[0] for c in RECORDS_CASES])
def test_records_hands_out_each_matching_value(doc, tag, options, expected, source):
    got = list(tagwire.records(source(doc), tag, **options))
    assert ordered(got) == ordered(expected)


def test_records_are_handed_out_as_their_end_tags_are_read():
    # A record arrives once its end tag has been read, long before the document ends.
    items = b"".join(b"<i n='%d'>%d</i>" % (n, n) for n in range(2000))
    reader = Pieces(b"<r>" + items + b"</r>", 1 << 30)
    arrivals = []
    for value in tagwire.records(reader, "i", chunk_size=4096):
        arrivals.append((int(value["#text"]), reader.at))
    assert [n for n, _ in arrivals] == list(range(2000))
    first_at = arrivals[0][1]
    assert first_at <= 4096 < len(reader.data)
    # Each record came out of the chunk that held its end tag.
    for n, at in arrivals:
        end = reader.data.index(b"</i>", reader.data.index(b"<i n='%d'>" % n)) + 4
        assert end <= at < end + 4096


def test_records_before_an_error_are_handed_out_and_stay_valid():
    doc = b"<r><i>1</i><i k='2'><j>x</j></i>\n<i>3</i><bad></r>"
    it = tagwire.records(doc, "i")
    got = [next(it), next(it), next(it)]
    with pytest.raises(tagwire.ExpatError) as raised:
        next(it)
    p = tagwire.ParserCreate()
    with pytest.raises(tagwire.ExpatError) as expected:
        p.Parse(doc, True)
    assert (raised.value.code, raised.value.lineno, raised.value.offset, str(raised.value)) == (
        expected.value.code, expected.value.lineno, expected.value.offset, str(expected.value))
    assert got == ["1", {"@k": "2", "j": "x"}, "3"]
    assert list(it) == []


def test_positions_are_the_start_tags_of_the_records():
    doc = b"<r>\n  <i>1</i><i>\n<i>in</i></i>\n <x><i/></x></r>"
    it = tagwire.records(doc, "i", positions=True)
    assert it.position is None
    assert [(value, it.position) for value in it] == [
        ("1", (2, 2)), ({"i": "in"}, (2, 10)), (None, (4, 4))]


# (id, call, exception, message)
REFUSED = [
    ("entities", lambda: tagwire.to_dict(b"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>"),
     tagwire.RefusedError, "entity declaration 'e' refused by forbid_entities: line 1, column 24"),
    ("dtd", lambda: tagwire.to_dict(b"<!DOCTYPE a><a/>", forbid_dtd=True),
     tagwire.RefusedError, "document type declaration 'a' refused by forbid_dtd: line 1, column 11"),
    ("depth", lambda: list(tagwire.records(b"<a><b><c/></b></a>", "b", max_depth=2)),
     tagwire.RefusedError, "element 'c' at depth 3 (deeper than 2) refused by max_depth: line 1, column 6"),
    ("malformed", lambda: tagwire.to_dict(b"<a>\n<b></a>"),
     tagwire.ExpatError, "mismatched tag: line 2, column 5"),
    ("empty", lambda: tagwire.to_dict(b""), tagwire.ExpatError, "no element found: line 1, column 0"),
    # A str is the document, never a file name.
    ("str-is-a-document", lambda: tagwire.to_dict("doc.xml"),
     tagwire.ExpatError, "syntax error: line 1, column 0"),
]


@pytest.mark.parametrize("call, exc, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refusals_and_errors(call, exc, message):
    with pytest.raises(exc) as raised:
        call()
    assert type(raised.value) is exc and str(raised.value) == message


class Reads:
    def read(self, n):
        return b""


# (id, call, exception, message)
BAD_ARGUMENTS = [
    ("no-source", lambda: tagwire.to_dict(), TypeError,
     "to_dict() missing required argument 'source' (pos 1)"),
    ("no-tag", lambda: tagwire.records(b"<a/>"), TypeError,
     "records() missing required argument 'tag' (pos 2)"),
    ("no-tag-for-to_dict", lambda: tagwire.to_dict(b"<a/>", "a"), TypeError,
     "to_dict expected at most 1 argument, got 2"),
    ("tag-keyword-for-to_dict", lambda: tagwire.to_dict(b"<a/>", tag="a"), TypeError,
     "'tag' is an invalid keyword argument for to_dict()"),
    ("events", lambda: tagwire.records(b"<a/>", "a", events=("start",)), TypeError,
     "'events' is an invalid keyword argument for records()"),
    ("ordered-attributes", lambda: tagwire.to_dict(b"<a/>", ordered_attributes=True), TypeError,
     "'ordered_attributes' is an invalid keyword argument for to_dict()"),
    ("positions-for-to_dict", lambda: tagwire.to_dict(b"<a/>", positions=True), TypeError,
     "'positions' is an invalid keyword argument for to_dict()"),
    ("source", lambda: tagwire.to_dict(5), TypeError,
     "to_dict() source must be a document (str or bytes-like), a path or have a read() "
     "method, not int"),
    ("attr-prefix-type", lambda: tagwire.to_dict(b"<a/>", attr_prefix=b"@"), TypeError,
     "to_dict() argument 'attr_prefix' must be str, not bytes"),
    ("text-key-nul", lambda: tagwire.to_dict(b"<a/>", text_key="#\0"), ValueError,
     "embedded null character"),
    ("comment-key-type", lambda: tagwire.records(b"<a/>", "a", comment_key=1), TypeError,
     "records() argument 'comment_key' must be str or None, not int"),
    ("force-list-type", lambda: tagwire.to_dict(b"<a/>", force_list=5), TypeError,
     "force_list must be True, a name or an iterable of names, not int"),
    ("force-list-names", lambda: tagwire.to_dict(b"<a/>", force_list=["a", 5]), TypeError,
     "force_list names must be str, not int"),
    ("tag-type", lambda: tagwire.records(b"<a/>", 5), TypeError,
     "tag must be a str or an iterable of str, not int"),
    ("clark-needs-a-separator", lambda: tagwire.to_dict(b"<a/>", clark_names=True), ValueError,
     "clark_names needs a namespace_separator of one character"),
    ("chunk-size", lambda: tagwire.records(Reads(), "a", chunk_size=0), ValueError,
     "chunk_size must be greater than zero"),
    ("missing-file", lambda: tagwire.to_dict(pathlib.Path("/no/such/file.xml")), FileNotFoundError,
     "[Errno 2] No such file or directory: '/no/such/file.xml'"),
]


@pytest.mark.parametrize("call, exc, message", [c[1:] for c in BAD_ARGUMENTS],
                         ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments_are_refused_at_the_call(call, exc, message):
    with pytest.raises(exc) as raised:
        call()
    assert str(raised.value) == message


@pytest.mark.parametrize("function", [tagwire.records, tagwire.to_dict])
def test_every_keyword_given_as_its_default_changes_nothing(function):
    # Each keyword of the signature, given explicitly, is one the function takes.
    signature = inspect.signature(function)
    defaults = {name: p.default for name, p in signature.parameters.items()
                if p.kind is p.KEYWORD_ONLY}
    defaults["intern"] = {}
    doc = b"<!DOCTYPE r><r k='1'><item>x</item><!-- c --><item/></r>"
    if function is tagwire.records:
        assert list(function(doc, "item", **defaults)) == list(function(doc, "item")) == ["x", None]
    else:
        assert function(doc, **defaults) == function(doc) == {"r": {"@k": "1", "item": ["x", None]}}


def test_the_iterator_is_not_advanced_from_its_own_read():
    class Reentrant:
        def read(self, n):
            with pytest.raises(RuntimeError) as raised:
                next(it)
            self.message = str(raised.value)
            return b""

    source = Reentrant()
    it = tagwire.records(source, "a")
    with pytest.raises(tagwire.ExpatError):
        next(it)
    assert source.message == (
        "cannot advance a records() iterator while another call is using it (its own "
        "read(), in this thread or another)")


def test_a_buffer_is_held_until_its_document_is_parsed():
    # The document's own buffer is parsed in place; its owner cannot resize it meanwhile.
    doc = bytearray(b"<r>" + b"<i>x</i>" * 4000 + b"</r>")
    it = tagwire.records(doc, "i")
    assert next(it) == "x"
    with pytest.raises(BufferError):
        doc.extend(b"more")
    assert len(list(it)) == 3999
    doc.extend(b"more")


def test_a_path_is_closed_when_the_records_end(tmp_path):
    path = tmp_path / "feed.xml"
    path.write_bytes(b"<r><i>1</i><i>2</i></r>")
    fds = len(os.listdir("/proc/self/fd"))
    it = tagwire.records(path, "i")
    assert next(it) == "1" and len(os.listdir("/proc/self/fd")) == fds + 1
    assert list(it) == ["2"] and len(os.listdir("/proc/self/fd")) == fds


# Generated documents: small names (so that they repeat), attributes, text with white space
# and references, CDATA, comments, processing instructions and namespaces.
NAMES = st.sampled_from(["a", "b", "c", "p:b", "item"])
TEXT = st.lists(st.sampled_from(["x", " ", "\n", "y z", "&amp;", "&#160;", "<![CDATA[ c ]]>",
                                 "caf\u00e9", "<!-- k -->", "<?pi d?>"]), max_size=4).map("".join)


@st.composite
def elements(draw, depth=0):
    name = draw(NAMES)
    attrs = draw(st.lists(st.sampled_from(["k", "b", "p:k", "xmlns"]), max_size=3, unique=True))
    head = "".join(" %s='%s'" % (a, "u:w" if a == "xmlns" else draw(st.sampled_from(["1", " v "])))
                   for a in attrs)
    parts = [draw(TEXT)]
    if depth < 3:
        for child in draw(st.lists(elements(depth + 1), max_size=3)):
            parts += [child, draw(TEXT)]
    body = "".join(parts)
    if not body and draw(st.booleans()):
        return "<%s%s/>" % (name, head)
    return "<%s%s>%s</%s>" % (name, head, body, name)


OPTIONS = st.fixed_dictionaries({}, optional={
    "strip_whitespace": st.booleans(),
    "force_list": st.sampled_from([True, "b", ("a", "#text"), ["item", "u:p:b", "{u:p}b"]]),
    "comment_key": st.sampled_from(["#comment", "b"]),
    "attr_prefix": st.sampled_from(["", "@", "-"]),
    "text_key": st.sampled_from(["#text", "b"]),
    "namespaces": st.sampled_from([":", "clark"]),
})


@relaxed
@given(root=elements(), around=st.lists(st.sampled_from(["<!-- c -->", "<?pi?>", "\n"]), max_size=3),
       options=OPTIONS)
def test_values_match_the_converters_algorithm(root, around, options):
    outside = "".join(around)
    doc = ("%s<r xmlns:p='u:p'>%s</r>%s" % (outside, root, outside)).encode()
    tag = "p:b"
    namespaces = options.pop("namespaces", None)
    if namespaces == ":":
        options["namespace_separator"] = ":"
        tag = "u:p:b"
    elif namespaces == "clark":
        options.update(namespace_separator=" ", clark_names=True)
        tag = "{u:p}b"
    assert ordered(tagwire.to_dict(doc, **options)) == ordered(converter.to_dict(doc, **options))
    for tags in ([tag, "item"], "a"):
        assert ordered(list(tagwire.records(doc, tags, **options))) == ordered(
            converter.records(doc, tags, **options))
