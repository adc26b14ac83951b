"""How parsers end: reference cycles through handlers and sub-parsers, the collector's clear,
and text left in the character buffer."""

import ctypes
import gc
import sys
import weakref

import pytest

import tagwire

from conftest import HANDLER_NAMES

# An internal general entity the sub-parser can use, and an external one that makes Expat ask
# for a sub-parser.
ENTITY_DOC = (b'<!DOCTYPE a [<!ENTITY inner "hi"><!ENTITY ext SYSTEM "ext.xml">]>'
              b"<a>&ext;</a>")


def live_parsers():
    return sum(type(o) is tagwire.XMLParserType for o in gc.get_objects())


@pytest.fixture
def no_leftovers():
    """Fails the test if it leaves parser objects or uncollectable garbage behind."""
    gc.collect()
    before = live_parsers()
    yield
    gc.collect()
    assert gc.garbage == []
    assert live_parsers() == before


class Sentinel:
    def handler(self, *args):
        pass


class Owner:
    """Holds a parser whose handler is one of its own bound methods."""

    def __init__(self, name):
        self.parser = tagwire.ParserCreate()
        setattr(self.parser, name, self.handler)

    def handler(self, *args):
        return 1


@pytest.mark.parametrize("name", HANDLER_NAMES)
def test_cycle_through_handler_is_collected(name, no_leftovers):
    owner = Owner(name)
    alive = weakref.ref(owner)
    del owner
    assert alive() is not None  # only the cycle keeps it now
    gc.collect()
    assert alive() is None


def test_cycle_after_parsing_is_collected(no_leftovers):
    owner = Owner("StartElementHandler")
    owner.parser.buffer_text = True
    owner.parser.CharacterDataHandler = owner.handler
    owner.parser.Parse(b"<a>text<b/>", False)
    alive = weakref.ref(owner)
    del owner
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("sub", [False, True], ids=["parser", "sub-parser"])
def test_cycle_through_intern_dictionary_is_collected(sub, no_leftovers):
    # The dictionary is the caller's: it may hold the parser that interns through it.
    names = {"sentinel": Sentinel()}
    p = tagwire.ParserCreate(intern=names)
    names["parser"] = p.ExternalEntityParserCreate(None) if sub else p
    p.Parse(b"<a b='c'/>", True)
    alive = weakref.ref(names["sentinel"])
    del names, p
    gc.collect()
    assert alive() is None


# ---------------------------------------------------------------------------------------------
# The collector's clear on a parser that is still referenced afterwards


class _Rescuer:
    """Revives a parser by address when it dies. It holds no reference into the garbage, so it
    resurrects nothing while the collector decides what is unreachable; it dies during the
    clearing phase and keeps the parser alive past its clear."""

    def __init__(self, address, into):
        self.address = address
        self.into = into

    def __del__(self):
        self.into.append(ctypes.cast(ctypes.c_void_p(self.address), ctypes.py_object).value)


class _TupleOwner(tuple):
    """Holds (parser, sentinel) in a tuple, which has no clear slot, so the parser's own clear
    is what breaks the cycle."""

    def handler(self, *args):
        return 1

    def __del__(self):
        # Runs in the collector's finalisation phase, before anything is cleared.
        self.rescuer = _Rescuer(id(self[0]), self.saved)


def test_cleared_parser_stays_usable():
    saved = []
    p = tagwire.ParserCreate()
    sentinel = Sentinel()
    owner = _TupleOwner((p, sentinel))
    _TupleOwner.saved = saved
    for name in HANDLER_NAMES:
        setattr(p, name, owner.handler)
    p.Parse(b"<root>\n  <a>text", False)
    positions = (p.CurrentLineNumber, p.CurrentColumnNumber, p.CurrentByteIndex)
    names = p.intern
    names_refs = sys.getrefcount(names)
    alive = weakref.ref(sentinel)
    del owner, p, sentinel
    try:
        gc.collect()
        assert alive() is None
        assert gc.garbage == []
        (p,) = saved
        assert p.intern is None
        assert sys.getrefcount(names) == names_refs - 1
        assert {name: getattr(p, name) for name in HANDLER_NAMES} == dict.fromkeys(HANDLER_NAMES)
        assert (p.CurrentLineNumber, p.CurrentColumnNumber, p.CurrentByteIndex) == positions
        # Still a working parser, with nothing left to call and nothing to intern.
        assert p.Parse(b"</a></root>", True) == 1
        assert names == {"root": "root", "a": "a"}
    finally:
        del _TupleOwner.saved
        saved.clear()


# ---------------------------------------------------------------------------------------------
# The character buffer


@pytest.mark.parametrize("through", ["refcount", "collector"])
def test_buffered_text_is_dropped_not_delivered(through, no_leftovers):
    calls = []
    p = tagwire.ParserCreate()
    p.buffer_text = True
    if through == "collector":
        holder = [p]
        handler = lambda data, holder=holder: calls.append(data)  # noqa: E731
    else:
        handler = calls.append
    p.CharacterDataHandler = handler
    # The mismatched end tag fails before anything flushes the buffer.
    with pytest.raises(tagwire.ExpatError):
        p.Parse(b"<a>text</b>", True)
    assert p.buffer_used == 4
    assert calls == []
    if through == "collector":
        alive = weakref.ref(handler)
        del holder, handler, p
        assert alive() is not None
        gc.collect()
        assert alive() is None
    else:
        del p
    assert calls == []


# ---------------------------------------------------------------------------------------------
# Sub-parsers


def make_subparser(parser):
    """Parse ENTITY_DOC with `parser` and return the sub-parser made for its external entity."""
    made = []

    def ref(context, base, system_id, public_id):
        made.append(parser.ExternalEntityParserCreate(context))
        return 1

    parser.ExternalEntityRefHandler = ref
    parser.Parse(ENTITY_DOC, True)
    (sub,) = made
    # The sub-parser copied the handler; drop both copies so that `made` holds no cycle.
    parser.ExternalEntityRefHandler = sub.ExternalEntityRefHandler = None
    return sub


def test_subparser_parent_cycle_is_collected(no_leftovers):
    p = tagwire.ParserCreate()
    sub = make_subparser(p)
    # Parent and sub-parser refer to each other only through `parent` and a handler slot.
    p.CommentHandler = sub.Parse
    sentinel = Sentinel()
    sub.ProcessingInstructionHandler = sentinel.handler
    alive = weakref.ref(sentinel)
    del p, sub, sentinel
    assert alive() is not None
    gc.collect()
    assert alive() is None


def test_subparser_keeps_parent_alive(no_leftovers):
    p = tagwire.ParserCreate()
    sub = make_subparser(p)
    # Set after creation, so only the parent holds it.
    sentinel = Sentinel()
    p.ProcessingInstructionHandler = sentinel.handler
    alive = weakref.ref(sentinel)
    del p, sentinel
    gc.collect()
    assert alive() is not None
    # The sub-parser still parses: Expat reaches into its parent's parser while it does.
    text = []
    sub.CharacterDataHandler = text.append
    assert sub.Parse(b"<b>&inner;</b>", True) == 1
    assert "".join(text) == "hi"
    del sub
    gc.collect()
    assert alive() is None
