"""ExternalEntityParserCreate: arguments, external DTDs and entities loaded from files, what a
sub-parser inherits, reparse deferral, and the creator's lifetime."""

import gc
import os
import sys
import weakref

import pytest

import tagwire
from conftest import HANDLER_NAMES, Recorder, start_delay

XML_PARAM_ENTITY_PARSING_NEVER = 0
XML_PARAM_ENTITY_PARSING_ALWAYS = 2


# ---------------------------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize(
    "args",
    [(None,), ("ctx",), ("",), ("ctx", "utf-8"), (None, "iso-8859-1"), ("caf\u00e9",)],
    ids=["None", "str", "empty", "encoding", "None-encoding", "non-ascii"],
)
def test_accepted_arguments(args):
    p = tagwire.ParserCreate()
    sub = p.ExternalEntityParserCreate(*args)
    assert type(sub) is tagwire.XMLParserType


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((), {}, TypeError, None),
        (("ctx", "utf-8", 3), {}, TypeError, None),
        ((1,), {}, TypeError, r"argument 1 must be str or None, not int"),
        ((b"ctx",), {}, TypeError, r"argument 1 must be str or None, not bytes"),
        (("ctx", None), {}, TypeError, r"argument 2 must be str, not None"),
        (("ctx", b"utf-8"), {}, TypeError, r"argument 2 must be str, not bytes"),
        (("a\0b",), {}, ValueError, r"^embedded null character$"),
        (("ctx", "utf\0-8"), {}, ValueError, r"^embedded null character$"),
        (("\ud800",), {}, UnicodeEncodeError, None),
        (("ctx", "\udfff"), {}, UnicodeEncodeError, None),
        ((), {"context": None}, TypeError, None),
    ],
    ids=[
        "no-args", "three-args", "int-context", "bytes-context", "None-encoding", "bytes-encoding",
        "nul-context", "nul-encoding", "surrogate-context", "surrogate-encoding", "keyword",
    ],
)
def test_refused_arguments_leave_the_creator_alone(args, kwargs, exc, message):
    p = tagwire.ParserCreate()
    p.StartElementHandler = handler = lambda *a: None
    before = sys.getrefcount(p), sys.getrefcount(handler), sys.getrefcount(p.intern)
    with pytest.raises(exc, match=message):
        p.ExternalEntityParserCreate(*args, **kwargs)
    assert (sys.getrefcount(p), sys.getrefcount(handler), sys.getrefcount(p.intern)) == before


def test_failed_allocation_leaves_the_creator_alone():
    _testcapi = pytest.importorskip("_testcapi")
    p = tagwire.ParserCreate()
    p.buffer_text = True
    p.StartElementHandler = handler = lambda *a: None
    before = sys.getrefcount(p), sys.getrefcount(handler)
    failures = 0
    for start in range(1, 100):
        sub = None
        _testcapi.set_nomemory(start, 0)
        try:
            sub = p.ExternalEntityParserCreate(None)
        except MemoryError:
            pass
        finally:
            _testcapi.remove_mem_hooks()
        if sub is not None:
            break
        failures += 1
        assert (sys.getrefcount(p), sys.getrefcount(handler)) == before
    assert sub is not None and failures > 0
    del sub
    assert (sys.getrefcount(p), sys.getrefcount(handler)) == before


# ---------------------------------------------------------------------------------------------
# External DTD and external parsed entity, loaded from files

DTD = (
    '<!ELEMENT r ANY>\n'
    '<!ATTLIST r a CDATA "from the dtd">\n'
    '<!ENTITY ext SYSTEM "ext.xml">\n'
    '<!ENTITY % pe "<!ENTITY inner \'inner text\'>">\n'
    "%pe;\n"
)
ENTITY = '<?xml version="1.0" encoding="utf-8"?><e>caf\u00e9 &inner;</e>'
NAMES = ["StartElementHandler", "EndElementHandler", "CharacterDataHandler", "EntityDeclHandler",
         "ExternalEntityRefHandler", "SkippedEntityHandler"]


@pytest.fixture
def files(tmp_path):
    (tmp_path / "doc.dtd").write_text(DTD, encoding="utf-8")
    (tmp_path / "ext.xml").write_text(ENTITY, encoding="utf-8")
    return tmp_path


def loading_parser(base, use_file=True):
    """A parser whose ExternalEntityRefHandler parses each entity from a file through a
    sub-parser; the sub-parsers inherit the same recording handlers."""
    p = tagwire.ParserCreate()
    p.SetBase(str(base) + os.sep)
    rec = Recorder(p, NAMES)
    record = p.ExternalEntityRefHandler

    def load(context, entity_base, system_id, public_id):
        record(context, entity_base, system_id, public_id)
        sub = p.ExternalEntityParserCreate(context)
        path = os.path.join(entity_base, system_id or "doc.dtd")
        sub.SetBase(os.path.dirname(path) + os.sep)  # for what the entity declares
        with open(path, "rb") as f:
            if use_file:
                assert sub.ParseFile(f) == 1
            else:
                assert sub.Parse(f.read(), True) == 1
        return 1

    p.ExternalEntityRefHandler = load
    return p, rec


def expected_events(base, system_id):
    base = str(base) + os.sep
    return [
        ("ExternalEntityRef", (None, base, system_id, None)),
        ("EntityDecl", ("ext", 0, None, base, "ext.xml", None, None)),
        ("EntityDecl", ("pe", 1, "<!ENTITY inner 'inner text'>", base, None, None, None)),
        ("EntityDecl", ("inner", 0, "inner text", base, None, None, None)),
        ("StartElement", ("r", {"a": "from the dtd"})),
        ("ExternalEntityRef", ("ext", base, "ext.xml", None)),
        ("StartElement", ("e", {})),
        ("CharacterData", ("caf\u00e9 inner text",)),
        ("EndElement", ("e",)),
        ("EndElement", ("r",)),
    ]


@pytest.mark.parametrize("use_file", [True, False], ids=["ParseFile", "Parse"])
def test_external_dtd_and_entity_from_files(files, use_file):
    p, rec = loading_parser(files, use_file)
    p.SetParamEntityParsing(XML_PARAM_ENTITY_PARSING_ALWAYS)
    assert p.Parse(b'<!DOCTYPE r SYSTEM "doc.dtd"><r>&ext;</r>', True) == 1
    assert rec.merged() == expected_events(files, "doc.dtd")


def test_foreign_dtd_from_a_file(files):
    p, rec = loading_parser(files)
    p.SetParamEntityParsing(XML_PARAM_ENTITY_PARSING_ALWAYS)
    p.UseForeignDTD()
    assert p.Parse(b"<r>&ext;</r>", True) == 1
    assert rec.merged() == expected_events(files, None)


def test_external_subset_not_read_without_param_entity_parsing(files):
    p, rec = loading_parser(files)
    p.SetParamEntityParsing(XML_PARAM_ENTITY_PARSING_NEVER)
    p.UseForeignDTD()
    assert p.Parse(b"<r>&ext;</r>", True) == 1
    assert rec.merged() == [
        ("StartElement", ("r", {})),
        ("SkippedEntity", ("ext", 0)),
        ("EndElement", ("r",)),
    ]


# ---------------------------------------------------------------------------------------------
# What a sub-parser inherits, and independence afterwards


def configured_parser():
    p = tagwire.ParserCreate(namespace_separator="|", intern={})
    for i, name in enumerate(HANDLER_NAMES):
        setattr(p, name, lambda *args, i=i: None)
    p.ordered_attributes = True
    p.specified_attributes = True
    p.namespace_prefixes = True
    p.buffer_text = True
    p.buffer_size = 1000
    return p


def test_subparser_inherits_handlers_and_options():
    p = configured_parser()
    p.CommentHandler = None  # an emptied slot stays empty
    sub = p.ExternalEntityParserCreate(None)
    for name in HANDLER_NAMES:
        assert getattr(sub, name) is getattr(p, name), name
    assert sub.CommentHandler is None
    assert (sub.ordered_attributes, sub.specified_attributes, sub.namespace_prefixes) == (True, True, True)
    assert sub.intern is p.intern
    assert (sub.buffer_text, sub.buffer_size, sub.buffer_used) == (True, 1000, 0)
    assert tagwire.ParserCreate(intern=None).ExternalEntityParserCreate(None).intern is None


def test_subparser_starts_with_an_empty_buffer():
    # ParseFile flushes only when it ends, so read() runs while the creator holds text.
    p = tagwire.ParserCreate()
    p.buffer_text = True
    p.CharacterDataHandler = lambda text: None
    seen = []

    class Reads:
        blocks = [b"<r>some text", b" more text"]

        def read(self, size):
            if len(self.blocks) == 1:
                sub = p.ExternalEntityParserCreate(None)
                seen.append((p.buffer_used, sub.buffer_text, sub.buffer_used))
            return self.blocks.pop(0) if self.blocks else b""

    with pytest.raises(tagwire.ExpatError):
        p.ParseFile(Reads())
    assert seen == [(len("some text"), True, 0)]


def test_subparser_and_creator_are_independent():
    p = configured_parser()
    sub = p.ExternalEntityParserCreate(None)
    original = p.StartElementHandler
    sub.StartElementHandler = other = lambda *args: None
    sub.ordered_attributes = False
    sub.buffer_text = False
    assert p.StartElementHandler is original
    assert (p.ordered_attributes, p.buffer_text) == (True, True)
    p.EndElementHandler = None
    p.specified_attributes = False
    p.buffer_size = 50
    assert sub.EndElementHandler is not None
    assert sub.specified_attributes is True
    assert sub.StartElementHandler is other
    assert sub.buffer_size == 1000


def test_subparser_delivers_to_inherited_handlers_with_inherited_options():
    p = tagwire.ParserCreate(namespace_separator=" ")
    p.ordered_attributes = True
    p.namespace_prefixes = True
    p.buffer_text = True
    rec = Recorder(p, ["StartElementHandler", "CharacterDataHandler", "ExternalEntityRefHandler"])
    record = p.ExternalEntityRefHandler

    def load(*args):
        record(*args)
        sub = p.ExternalEntityParserCreate(args[0])
        for byte in range(0, len(entity)):
            sub.Parse(entity[byte : byte + 1])
        sub.Parse(b"", True)
        return 1

    entity = b'<x:e b="2" a="1">one\ntwo</x:e>'
    p.ExternalEntityRefHandler = load
    doc = b'<!DOCTYPE r [<!ENTITY ext SYSTEM "ext">]><r xmlns:x="urn:x">&ext;</r>'
    assert p.Parse(doc, True) == 1
    # The context carries the namespace bindings in force where the entity is referenced.
    context = rec.calls[1][1][0]
    assert "x=urn:x" in context.split("\f")
    assert rec.merged() == [
        ("StartElement", ("r", [])),
        ("ExternalEntityRef", (context, None, "ext", None)),
        ("StartElement", ("urn:x e x", ["b", "2", "a", "1"])),
        ("CharacterData", ("one\ntwo",)),
    ]


# ---------------------------------------------------------------------------------------------
# Reparse deferral: the sub-parser reports the setting Expat carried over from its creator


@pytest.mark.parametrize("deferral", [False, True])
def test_subparser_reparse_deferral_is_the_creators(deferral):
    if deferral and start_delay(tagwire.ParserCreate(), b"<r>") == 0:
        pytest.skip("the linked Expat never defers reparsing")
    p = tagwire.ParserCreate()
    p.SetReparseDeferralEnabled(deferral)
    seen = []

    def load(context, base, system_id, public_id):
        sub = p.ExternalEntityParserCreate(context)
        seen.append((sub.GetReparseDeferralEnabled(), start_delay(sub, b"<s>")))
        return 1

    p.ExternalEntityRefHandler = load
    p.Parse(b'<!DOCTYPE r [<!ENTITY ext SYSTEM "ext">]><r>&ext;</r>', True)
    [(reported, delay)] = seen
    assert reported is deferral
    assert (delay > 0) is deferral


# ---------------------------------------------------------------------------------------------
# Lifetime


class Handler:
    def __call__(self, *args):
        pass


def make_orphan():
    """A sub-parser whose creator has no other reference, and weakrefs to a handler only the
    creator holds and to one both hold. No handler refers back to the creator."""
    p = tagwire.ParserCreate()
    p.StartElementHandler = shared = Handler()
    sub = p.ExternalEntityParserCreate(None)
    p.EndElementHandler = mine = Handler()  # set after the copy: the creator's alone
    return sub, weakref.ref(mine), weakref.ref(shared)


def test_subparser_keeps_its_creator_alive():
    sub, creator_only, shared = make_orphan()
    gc.collect()
    assert creator_only() is not None  # the creator lives on through the sub-parser
    # The sub-parser still works: an external subset parser uses its creator's Expat state.
    declared = []
    sub.EntityDeclHandler = lambda name, *rest: declared.append(name)
    assert sub.Parse(b'<!ENTITY late "text">', True) == 1
    assert declared == ["late"]
    del sub
    gc.collect()
    assert creator_only() is None and shared() is None
    assert gc.garbage == []


def test_parent_and_subparser_cycle_is_collected():
    class Holder:
        def start(self, name, attrs):
            pass

    holder = Holder()
    p = tagwire.ParserCreate()
    p.StartElementHandler = holder.start  # creator -> holder
    holder.sub = p.ExternalEntityParserCreate(None)  # holder -> sub -> creator
    alive = weakref.ref(holder)
    del holder, p
    gc.collect()
    assert alive() is None
    assert gc.garbage == []
