"""lazy_attributes: start events carry a read-only mapping that stands for the attribute dict.

Every stream is compared with what the handler interface delivers for the same document, so
a mapping must equal the dict a StartElementHandler receives, whatever the options.
"""

import collections.abc
import copy
import gc
import io
import pickle
import re
import sys
import weakref

import pytest

import tagwire

from test_events import CHUNK_SIZES, DOCUMENTS, PULLERS, Boolless, handler_stream

LAZY_CASES = sorted(case for case, (_, _, options) in DOCUMENTS.items() if "ordered_attributes" not in options)


def starts(stream):
    return [value for event, value in stream if event == "start"]


@pytest.mark.parametrize("size", CHUNK_SIZES)
@pytest.mark.parametrize("puller", sorted(PULLERS))
@pytest.mark.parametrize("case", LAZY_CASES)
def test_stream_equals_handler_events(case, puller, size):
    doc, events, options = DOCUMENTS[case]
    expected = handler_stream(doc, events, **options)
    stream, error = PULLERS[puller](doc, events, size, lazy_attributes=True, **options)
    assert (stream, error) == expected
    for _, attributes in starts(stream):
        assert type(attributes).__name__ == "LazyAttributes"
        # Compared both ways round, and item by item, as a dict would be.
        assert dict(attributes.items()) == attributes == dict(attributes)


def lazy_and_dict(doc, **options):
    """The attributes of the first start tag of doc: (mapping, the dict path's dict)."""
    (_, mapping), *_ = starts(tagwire.iterparse(io.BytesIO(doc), lazy_attributes=True, **options))
    (_, expected), *_ = starts(tagwire.iterparse(io.BytesIO(doc), **options))
    return mapping, expected


ATTRIBUTES = b"<doc z='1' a='caf\xc3\xa9 &amp; &#x1F600;' m='' q='\"'/>"


@pytest.fixture
def pair():
    mapping, expected = lazy_and_dict(ATTRIBUTES)
    assert list(expected) == ["z", "a", "m", "q"]
    return mapping, expected


# Each reads the mapping as a program would read a dict; the answers must be the dict's.
READS = {
    "len": len,
    "list": list,
    "iter-twice": lambda m: (list(iter(m)), list(iter(m))),
    "getitem": lambda m: [m[k] for k in ("a", "z", "m", "q")],
    "get": lambda m: (m.get("a"), m.get("nope"), m.get("nope", 5)),
    "contains": lambda m: ("a" in m, "nope" in m, 1 in m),
    "keys": lambda m: (list(m.keys()), m.keys() == {"a", "z", "m", "q"}, m.keys() & {"a"}),
    "values": lambda m: list(m.values()),
    "items": lambda m: (list(m.items()), ("a", "caf\u00e9 & \U0001f600") in m.items()),
    "dict": dict,
    "unpacked": lambda m: {**m},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "pickle": lambda m: pickle.loads(pickle.dumps(m)),
    "sorted-items": lambda m: sorted(m.items()),
    "runtime-key": lambda m: m["".join(["z"])],
}


@pytest.mark.parametrize("read", sorted(READS))
def test_reads_as_the_dict(pair, read):
    mapping, expected = pair
    assert READS[read](mapping) == READS[read](expected)


def test_equality_and_identity(pair):
    mapping, expected = pair
    assert mapping == expected and expected == mapping
    assert not (mapping != expected)
    assert mapping != dict(expected, z="2") and mapping != {"z": "1"}
    assert mapping != [("z", "1")] and mapping != None  # noqa: E711
    other, _ = lazy_and_dict(ATTRIBUTES)
    assert mapping == other and mapping is not other
    different, _ = lazy_and_dict(b"<doc z='1' a='x' m='' q='y'/>")
    assert mapping != different
    # Any other Mapping compares through its own __eq__, which reads ours.
    assert collections.abc.Mapping.__eq__(mapping, expected)


def test_read_only_unhashable_and_a_mapping(pair):
    mapping, _ = pair
    assert isinstance(mapping, collections.abc.Mapping)
    assert not isinstance(mapping, (dict, collections.abc.MutableMapping))
    with pytest.raises(TypeError, match="unhashable"):
        hash(mapping)
    with pytest.raises(TypeError):
        mapping["z"] = "2"
    with pytest.raises(TypeError):
        del mapping["z"]
    with pytest.raises(AttributeError):
        mapping.update({})
    with pytest.raises(TypeError):
        type(mapping)()
    assert repr(mapping) == "LazyAttributes(%r)" % (dict(mapping),)


@pytest.mark.parametrize("key, exc", [("nope", KeyError), (("t",), KeyError), ([], TypeError)])
@pytest.mark.parametrize("count", [2, 40], ids=["few", "many"])
def test_missing_keys_fail_as_in_a_dict(key, exc, count):
    doc = ("<doc %s/>" % " ".join("a%d='%d'" % (i, i) for i in range(count))).encode()
    mapping, expected = lazy_and_dict(doc)
    with pytest.raises(exc) as raised:
        mapping[key]
    with pytest.raises(exc) as from_dict:
        expected[key]
    assert raised.value.args == from_dict.value.args
    if exc is TypeError:
        with pytest.raises(TypeError):
            key in mapping
    # Every attribute is found, by the interned object and by an equal one made now.
    assert [mapping["".join(["a", str(i)])] for i in range(count)] == [str(i) for i in range(count)]


PAD = " ".join("pad%d='%d'" % (i, i) for i in range(10))


def many(names, declare=""):
    """A start tag with declare, then an attribute per name, each valued by its position,
    then padding that takes it past eight attributes."""
    own = " ".join("%s='%d'" % (name, i) for i, name in enumerate(names))
    return ("<e %s %s %s/>" % (declare, own, PAD)).encode()


COLLIDE_DTD = b"<!DOCTYPE e [<!ATTLIST e xyz CDATA 'dflt' p:yz CDATA 'pdflt'>]>"
NS = {"namespace_separator": ""}
# (document, options, the attributes before any padding): names that come out the same make
# one key, at the first one's place, with the last one's value, as in the dict; with up to
# eight attributes and with more.
COLLISIONS = {
    "unique-few": (b"<e b='1' a='2' c=''/>", {}, {"b": "1", "a": "2", "c": ""}),
    "unique-many": (many(["b", "c"]), {}, {"b": "0", "c": "1"}),
    "prefixed-then-plain": (b"<e xmlns:p='x' p:yz='1' xyz='2'/>", NS, {"xyz": "2"}),
    "plain-then-prefixed": (b"<e xyz='2' xmlns:p='x' p:yz='1'/>", NS, {"xyz": "1"}),
    "dash": (b"<e xmlns:p='x' p:yz='1' x-yz='2' b='3'/>", {"namespace_separator": "-"},
             {"x-yz": "2", "b": "3"}),
    "dtd-default": (COLLIDE_DTD + b"<e xmlns:p='x' p:yz='1'/>", NS, {"xyz": "dflt"}),
    "dtd-default-prefixed": (COLLIDE_DTD + b"<e xmlns:p='x' xyz='2'/>", NS, {"xyz": "pdflt"}),
    "dtd-default-unspecified": (COLLIDE_DTD + b"<e xmlns:p='x' p:yz='1'/>",
                                dict(NS, specified_attributes=True), {"xyz": "1"}),
    "many-prefixed-then-plain": (many(["b", "p:yz", "c", "xyz"], "xmlns:p='x'"), NS,
                                 {"b": "0", "xyz": "3", "c": "2"}),
    "many-dtd-default": (COLLIDE_DTD + many(["b", "p:yz"], "xmlns:p='x'"), NS,
                         {"b": "0", "xyz": "dflt"}),
    "intern-few": (b"<e a='1' k='2' b='3'/>", {"intern": {"a": "k", "b": "k"}}, {"k": "3"}),
    "intern-many": (many(["a", "k", "b"]), {"intern": {"a": "k", "b": "k"}}, {"k": "2"}),
}


def same_as_the_dict(mapping, expected):
    assert len(mapping) == len(expected)
    assert list(mapping) == list(expected)
    assert [mapping[k] for k in expected] == list(expected.values())
    assert [k in mapping for k in expected] == [True] * len(expected)
    assert [mapping.get(k) for k in expected] == list(expected.values())
    assert mapping == expected and expected == mapping and mapping == dict(mapping)
    assert list(mapping.items()) == list(expected.items())
    assert repr(mapping) == "LazyAttributes(%r)" % (expected,)


@pytest.mark.parametrize("views_first", [False, True], ids=["lookups-first", "views-first"])
@pytest.mark.parametrize("case", sorted(COLLISIONS))
def test_names_that_come_out_the_same_make_one_key(case, views_first):
    doc, options, own = COLLISIONS[case]
    made = [lazy_and_dict(doc, **copy.deepcopy(options)) for _ in range(2)]
    (mapping, expected), (other, _) = made
    padding = {"pad%d" % i: str(i) for i in range(10)} if PAD.encode() in doc else {}
    assert expected == dict(own, **padding) and list(expected) == list(own) + list(padding)
    if views_first:
        assert dict(mapping.items()) == expected  # the whole dict is made before any lookup
    same_as_the_dict(mapping, expected)
    assert mapping == other


@pytest.mark.skipif(sys.version_info < (3, 10), reason="match statements came in 3.10")
def test_mapping_patterns_match(pair):
    mapping, expected = pair
    namespace = {}
    exec(
        "def first(m):\n"
        "    match m:\n"
        "        case {'a': a, 'z': z, **rest}:\n"
        "            return a, z, rest\n",
        namespace,
    )
    assert namespace["first"](mapping) == namespace["first"](expected) != None  # noqa: E711


def test_values_decoded_once_and_kept(pair):
    mapping, _ = pair
    first = mapping["a"]
    assert mapping["a"] is first and mapping.get("a") is first
    assert dict(mapping)["a"] is first and next(iter(mapping.values())) is mapping["z"]


def test_keys_are_the_names_the_parser_interned():
    intern = {}
    doc = b"<doc attr='1'><e attr='2'/></doc>"
    mappings = [v for _, v in starts(tagwire.iterparse(io.BytesIO(doc), lazy_attributes=True, intern=intern))]
    (first,), (second,) = (list(m) for m in mappings)
    assert first is second is intern["attr"]
    assert [m["attr"] for m in mappings] == ["1", "2"]


class Key(str):
    pass


def test_intern_dictionary_answers_stay_the_keys():
    # The dictionary of yours may hold other objects for a name: they are the keys, as in
    # the dict, and such a mapping is known to the collector.
    doc = b"<doc a='1' b='2'/>"
    for intern in ({"a": Key("a")}, None):
        mapping, expected = lazy_and_dict(doc, intern=intern)
        assert mapping == expected
        assert [type(k) for k in mapping] == [type(k) for k in expected]
        assert gc.is_tracked(mapping) == (intern is not None)


@pytest.mark.parametrize("lazy", [False, True], ids=["dict", "lazy"])
def test_unhashable_names_fail_the_start_as_in_the_dict(lazy):
    doc = b"<doc a='1'/>"
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        list(tagwire.iterparse(io.BytesIO(doc), intern={"a": []}, lazy_attributes=lazy))


def test_kept_after_the_parser_is_gone():
    doc = b"<doc a='first'><e b='\xc3\xa9' c='x'/>"
    p = tagwire.EventParser(("start",), lazy_attributes=True)
    p.feed(doc)
    kept = [attributes for _, (_, attributes) in p.read_events()]
    p.close()
    with pytest.raises(tagwire.ExpatError):
        list(p.read_events())
    del p
    gc.collect()
    # Expat's buffers are freed and reused: the mapping holds its own copy of the values.
    for _ in range(3):
        tagwire.EventParser(lazy_attributes=True).feed(b"<other zzzzzz='%s'/>" % (b"y" * 1000))
    assert kept == [{"a": "first"}, {"b": "\u00e9", "c": "x"}]


def test_element_without_attributes():
    mappings = [v for _, v in starts(tagwire.iterparse(io.BytesIO(b"<a><b/></a>"), lazy_attributes=True))]
    assert mappings == [{}, {}]
    assert len(mappings[0]) == 0 and list(mappings[0]) == [] and "x" not in mappings[0]


def test_cycle_through_an_intern_dictionary_is_collected():
    class Holder(str):
        pass

    intern = {"a": Holder("a")}
    alive = weakref.ref(intern["a"])
    mapping = lazy_and_dict(b"<doc a='1'/>", intern=intern)[0]
    key = next(iter(mapping))
    key.back = mapping  # the key refers to the mapping that holds it
    del mapping, key, intern
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("entry", ["EventParser", "iterparse"])
def test_bad_arguments(entry):
    lead = () if entry == "EventParser" else (io.BytesIO(b"<doc/>"),)
    call = getattr(tagwire, entry)
    message = "%s() takes lazy_attributes or ordered_attributes, not both" % entry
    with pytest.raises(ValueError, match=re.escape(message)):
        call(*lead, lazy_attributes=True, ordered_attributes=1)
    with pytest.raises(ZeroDivisionError):
        call(*lead, lazy_attributes=Boolless())
    # False (or a false value) with ordered_attributes is simply the list.
    assert call(*lead, lazy_attributes=0, ordered_attributes=True) is not None
