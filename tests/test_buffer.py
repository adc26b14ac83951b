"""Character-data buffering: the three attributes, where runs are split, and handlers that change
the buffer while it is being delivered."""

import sys
import traceback

import pytest

import tagwire
from conftest import HANDLER_NAMES, Recorder

def handlers_left(parser):
    return [name for name in HANDLER_NAMES if getattr(parser, name) is not None]


def text_log(parser):
    """Install a character handler that logs (text, buffer_used seen inside the call)."""
    log = []
    parser.CharacterDataHandler = lambda data: log.append((data, parser.buffer_used))
    return log


def pending(parser, content=b"abc", used=3):
    """Leave text in the buffer: a parse that fails after it keeps the buffer unflushed."""
    with pytest.raises(tagwire.ExpatError):
        parser.Parse(b"<doc>" + content + b"</dox>", True)
    assert parser.buffer_used == used


# ---------------------------------------------------------------------------------------------
# The attributes


def test_defaults(parser):
    assert parser.buffer_text is False
    assert parser.buffer_size == 8192
    assert parser.buffer_used == 0


@pytest.mark.parametrize("value, expected", [(True, True), (1, True), ("x", True), ([0], True),
                                             (False, False), (0, False), ("", False), ([], False)])
def test_buffer_text_takes_any_truth_value(parser, value, expected):
    parser.buffer_text = value
    assert parser.buffer_text is expected
    assert parser.buffer_size == 8192


def test_buffer_text_truth_test_failure(parser):
    class NoTruth:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        parser.buffer_text = NoTruth()
    assert parser.buffer_text is False


@pytest.mark.parametrize(
    "value, exc_type, message",
    [
        (0, ValueError, "buffer_size must be greater than zero"),
        (-1, ValueError, "buffer_size must be greater than zero"),
        (-(2**40), ValueError, "buffer_size must be greater than zero"),
        (2**31, ValueError, "buffer_size must not be greater than 2147483647"),
        (2**40, ValueError, "buffer_size must not be greater than 2147483647"),
        (2**64, OverflowError, None),
        (-(2**64), OverflowError, None),
        (8192.0, TypeError, "buffer_size must be an integer"),
        ("8192", TypeError, "buffer_size must be an integer"),
        (None, TypeError, "buffer_size must be an integer"),
    ],
)
@pytest.mark.parametrize("buffering", [False, True])
def test_buffer_size_refused(parser, buffering, value, exc_type, message):
    parser.buffer_text = buffering
    with pytest.raises(exc_type) as info:
        parser.buffer_size = value
    if message is not None:
        assert str(info.value) == message
    assert parser.buffer_size == 8192
    assert parser.buffer_text is buffering


@pytest.mark.parametrize("name", ["buffer_text", "buffer_size"])
def test_delete_is_refused(parser, name):
    with pytest.raises(RuntimeError, match="^Cannot delete attribute$"):
        delattr(parser, name)


def test_buffer_used_is_read_only(parser):
    with pytest.raises(AttributeError):
        parser.buffer_used = 0
    with pytest.raises(AttributeError):
        del parser.buffer_used


@pytest.mark.parametrize("value, size", [(True, 1), (1, 1), (1024, 1024), (2**20, 2**20)])
def test_new_size_switches_buffering_on(value, size):
    parser = tagwire.ParserCreate()
    parser.buffer_size = value
    assert parser.buffer_size == size
    assert type(parser.buffer_size) is int
    assert parser.buffer_text is True


def test_current_size_changes_nothing(parser):
    parser.buffer_size = 8192
    assert parser.buffer_text is False
    parser.buffer_text = True
    parser.buffer_size = 8192
    assert parser.buffer_text is True


def test_size_kept_while_buffering_is_off(parser):
    parser.buffer_size = 100
    parser.buffer_text = False
    assert parser.buffer_size == 100
    parser.buffer_text = True
    assert parser.buffer_size == 100


# ---------------------------------------------------------------------------------------------
# Coalescing and where runs split
#
# Expat reports "ab&amp;cd" as three pieces: "ab", "&", "cd"; an entity or character reference
# always ends a piece, so these documents fix the piece sizes exactly when fed whole.


@pytest.mark.parametrize("mode", ["bytes", "str"])
def test_letter_entity_letter_is_one_call(mode):
    doc = b"<doc>a&amp;b</doc>"
    parser = tagwire.ParserCreate()
    parser.buffer_text = True
    log = text_log(parser)
    parser.Parse(doc.decode() if mode == "str" else doc, True)
    assert log == [("a&b", 3)]


def test_without_buffering_each_piece_is_a_call(parser):
    log = text_log(parser)
    parser.Parse(b"<doc>a&amp;b</doc>", True)
    assert log == [("a", 0), ("&", 0), ("b", 0)]


def test_buffered_text_equals_unbuffered_text(feed):
    doc = b"<doc>x" + b"&amp;y\n" * 3000 + b"<e/>tail&#xe9;</doc>"
    texts = {}
    for buffering in (False, True):
        parser = tagwire.ParserCreate()
        parser.buffer_text = buffering
        rec = Recorder(parser, names=("CharacterDataHandler", "StartElementHandler"))
        feed(parser, doc)
        texts[buffering] = rec.merged()
    assert texts[True] == texts[False]


@pytest.mark.parametrize(
    "size, content, expected",
    [
        # The last piece fills the buffer exactly: still buffered.
        (4, b"ab&amp;c", [("ab&c", 4)]),
        # A piece of exactly buffer_size bytes after buffered text: flush, then buffer it (so it
        # is delivered by a later flush that counts it, not directly).
        (4, b"ab&amp;cdef&amp;", [("ab&", 3), ("cdef", 4), ("&", 1)]),
        # Longer than the whole buffer: flush, then deliver it directly.
        (4, b"ab&amp;cdefgh&amp;", [("ab&", 3), ("cdefgh", 0), ("&", 1)]),
        # A long piece with nothing buffered goes straight through.
        (2, b"abcdef", [("abcdef", 0)]),
        # The size counts UTF-8 bytes, not characters.
        (3, b"\xc3\xa9&#233;", [("\u00e9", 2), ("\u00e9", 2)]),
        (4, b"\xc3\xa9&#233;", [("\u00e9\u00e9", 4)]),
        # A one-byte buffer still coalesces nothing and loses nothing.
        (1, b"a&amp;bc", [("a", 1), ("&", 1), ("bc", 0)]),
    ],
    ids=["fills", "exact-after-text", "longer", "long-alone", "utf8-split", "utf8-fits", "one"],
)
def test_split_at_buffer_edges(size, content, expected):
    parser = tagwire.ParserCreate()
    parser.buffer_size = size
    log = text_log(parser)
    parser.Parse(b"<doc>" + content + b"</doc>", True)
    assert log == expected


def test_every_other_event_flushes_first(feed):
    parser = tagwire.ParserCreate()
    parser.buffer_text = True
    rec = Recorder(parser)
    feed(parser, b"<doc>a&amp;b<!--c-->d&amp;e<?p?>f&amp;g<e/>h&amp;i</doc>")
    events = [(event, args) for event, args in rec.merged()
              if event in ("CharacterData", "Comment", "ProcessingInstruction", "StartElement")]
    assert events == [
        ("StartElement", ("doc", {})),
        ("CharacterData", ("a&b",)),
        ("Comment", ("c",)),
        ("CharacterData", ("d&e",)),
        ("ProcessingInstruction", ("p", "")),
        ("CharacterData", ("f&g",)),
        ("StartElement", ("e", {})),
        ("CharacterData", ("h&i",)),
    ]


@pytest.mark.parametrize("name", ["DefaultHandler", "DefaultHandlerExpand"])
def test_default_handlers_flush_first(parser, name):
    parser.buffer_text = True
    order = []
    parser.CharacterDataHandler = lambda data: order.append(("text", data))
    setattr(parser, name, lambda data: order.append(("default", data)))
    parser.Parse(b"<doc>a&amp;b</doc>", True)
    assert order == [("default", "<doc>"), ("text", "a&b"), ("default", "</doc>")]


# ---------------------------------------------------------------------------------------------
# buffer_used


def test_buffer_used_inside_other_handlers_is_zero(feed, parser):
    parser.buffer_text = True
    text_log(parser)
    seen = []
    parser.StartElementHandler = lambda name, attrs: seen.append(parser.buffer_used)
    parser.EndElementHandler = lambda name: seen.append(parser.buffer_used)
    parser.CommentHandler = lambda data: seen.append(parser.buffer_used)
    feed(parser, b"<doc>text<e>more</e>x&amp;y<!--c-->z</doc>")
    assert seen == [0] * len(seen) and len(seen) == 5


def test_buffer_used_is_zero_after_every_successful_parse(parser):
    parser.buffer_text = True
    log = text_log(parser)
    for piece in (b"<doc>ab", b"c&amp;", b"d", b"</doc>"):
        assert parser.Parse(piece, False) == 1
        assert parser.buffer_used == 0
    assert parser.Parse(b"", True) == 1
    assert "".join(text for text, _ in log) == "abc&d"
    assert all(used == len(text.encode()) for text, used in log)


def test_buffer_used_after_parse_file(parser):
    parser.buffer_text = True
    log = text_log(parser)

    class Reader:
        chunks = [b"<doc>abc", b"def</doc>", b""]

        def read(self, size):
            return self.chunks.pop(0)

    assert parser.ParseFile(Reader()) == 1
    assert parser.buffer_used == 0
    assert "".join(text for text, _ in log) == "abcdef"


def test_failed_parse_keeps_the_text_for_the_next_flush(parser):
    parser.buffer_text = True
    log = text_log(parser)
    pending(parser, b"a&amp;b")
    assert log == []
    assert parser.buffer_used == 3
    parser.buffer_text = False
    assert log == [("a&b", 3)]
    assert parser.buffer_used == 0


# ---------------------------------------------------------------------------------------------
# Settings and the character handler changed while text is pending


def test_switching_on_again_keeps_pending_text(parser):
    parser.buffer_text = True
    log = text_log(parser)
    pending(parser)
    parser.buffer_text = True
    assert parser.buffer_used == 3 and log == []


def test_new_size_flushes_pending_text(parser):
    parser.buffer_text = True
    log = text_log(parser)
    pending(parser)
    parser.buffer_size = 16
    assert log == [("abc", 3)]
    assert parser.buffer_used == 0 and parser.buffer_size == 16 and parser.buffer_text is True


@pytest.mark.parametrize("replacement", ["callable", "none"])
def test_reassigning_the_character_handler_flushes_to_the_old_one(parser, replacement):
    parser.buffer_text = True
    log = text_log(parser)
    pending(parser)
    new = []
    parser.CharacterDataHandler = new.append if replacement == "callable" else None
    assert log == [("abc", 3)]
    assert new == []
    assert parser.buffer_used == 0


def test_reassigning_with_nothing_pending_delivers_nothing(parser):
    parser.buffer_text = True
    log = text_log(parser)
    parser.CharacterDataHandler = print
    assert log == []


def test_assigning_another_handler_leaves_the_buffer_alone(parser):
    parser.buffer_text = True
    log = text_log(parser)
    pending(parser)
    parser.StartElementHandler = print
    parser.CommentHandler = None
    assert log == [] and parser.buffer_used == 3


# ---------------------------------------------------------------------------------------------
# A character handler that changes the buffer while a flush is delivering text.
#
# In "ab&amp;cdefgh&amp;ij" with a 4-byte buffer, the pieces are "ab", "&", "cdefgh", "&", "ij": the
# third overflows the buffer, so its arrival flushes "ab&" from inside Expat's callback. The handler
# changes things during that flush; whatever it does, no text may come twice.

OVERFLOW_DOC = b"<doc>ab&amp;cdefgh&amp;ij</doc>"
OVERFLOW_TEXT = "ab&cdefgh&ij"


def run_overflow(feed, change):
    parser = tagwire.ParserCreate()
    parser.buffer_size = 4
    delivered = []
    state = {"changed": False}

    def text(data):
        delivered.append(data)
        if not state["changed"]:
            state["changed"] = True
            change(parser, delivered)

    parser.CharacterDataHandler = text
    feed(parser, OVERFLOW_DOC)
    return parser, delivered


def _other_handler(parser, delivered):
    parser.CharacterDataHandler = delivered.append


REENTRANT_CHANGES = {
    "buffering-off": lambda parser, _: setattr(parser, "buffer_text", False),
    "buffering-off-on": lambda parser, _: (
        setattr(parser, "buffer_text", False), setattr(parser, "buffer_text", True)
    ),
    "buffering-on-again": lambda parser, _: setattr(parser, "buffer_text", True),
    "smaller-buffer": lambda parser, _: setattr(parser, "buffer_size", 2),
    "one-byte-buffer": lambda parser, _: setattr(parser, "buffer_size", 1),
    "larger-buffer": lambda parser, _: setattr(parser, "buffer_size", 64),
    "other-handler": _other_handler,
    "same-handler-again": lambda parser, _: setattr(
        parser, "CharacterDataHandler", parser.CharacterDataHandler
    ),
}


@pytest.mark.parametrize("change", sorted(REENTRANT_CHANGES))
def test_changes_during_a_flush_neither_lose_nor_repeat_text(feed, change):
    parser, delivered = run_overflow(feed, REENTRANT_CHANGES[change])
    assert "".join(delivered) == OVERFLOW_TEXT
    assert parser.buffer_used == 0


def test_removing_the_handler_during_a_flush_drops_the_rest(feed):
    parser, delivered = run_overflow(
        feed, lambda parser, _: setattr(parser, "CharacterDataHandler", None)
    )
    assert len(delivered) == 1 and OVERFLOW_TEXT.startswith(delivered[0])
    assert parser.CharacterDataHandler is None
    assert parser.buffer_used == 0


def test_buffering_off_during_a_flush_delivers_the_piece_directly():
    parser, delivered = run_overflow(
        lambda p, doc: p.Parse(doc, True), REENTRANT_CHANGES["buffering-off"]
    )
    assert delivered == ["ab&", "cdefgh", "&", "ij"]
    assert parser.buffer_text is False


def test_buffer_used_inside_a_flush_counts_the_delivered_bytes():
    parser = tagwire.ParserCreate()
    parser.buffer_size = 4
    log = text_log(parser)
    parser.Parse(OVERFLOW_DOC, True)
    assert log == [("ab&", 3), ("cdefgh", 0), ("&ij", 3)]


def test_new_size_from_the_end_of_parse_flush(parser):
    parser.buffer_text = True
    delivered = []

    def text(data):
        delivered.append(data)
        parser.buffer_size = 2

    parser.CharacterDataHandler = text
    parser.Parse(b"<doc>abc", False)
    parser.Parse(b"defg</doc>", True)
    assert "".join(delivered) == "abcdefg"
    assert parser.buffer_size == 2 and parser.buffer_used == 0


# ---------------------------------------------------------------------------------------------
# A character handler that raises while buffered text is delivered


class Boom(Exception):
    pass


def flush_trigger_event(parser):
    parser.EndElementHandler = lambda name: pytest.fail("event after a failed flush")
    parser.Parse(b"<doc>ab&amp;cd</doc>", True)


def flush_trigger_end_of_parse(parser):
    parser.Parse(b"<doc>ab&amp;cd", False)


def flush_trigger_overflow(parser):
    parser.buffer_size = 4
    parser.Parse(b"<doc>ab&amp;cdefgh</doc>", True)


FLUSH_TRIGGERS = {
    "next-event": flush_trigger_event,
    "end-of-parse": flush_trigger_end_of_parse,
    "overflow": flush_trigger_overflow,
}


def check_failed_flush(parser, info, error, calls):
    assert info.value is error
    entries = traceback.extract_tb(info.value.__traceback__)
    names = [entry.name for entry in entries]
    entry = entries[names.index("text") - 1]
    assert (entry.name, entry.lineno) == ("CharacterData", 288)
    assert entry.filename.replace("\\", "/").endswith("Modules/tagwire.cpp")
    assert handlers_left(parser) == []
    assert len(calls) == 1
    assert parser.buffer_used == 0


@pytest.mark.parametrize("trigger", sorted(FLUSH_TRIGGERS))
def test_raising_during_a_flush_stops_and_clears(trigger):
    parser = tagwire.ParserCreate()
    parser.buffer_text = True
    calls = []
    error = Boom()

    def text(data):
        calls.append(data)
        raise error

    parser.CharacterDataHandler = text
    parser.StartElementHandler = lambda name, attrs: None
    with pytest.raises(Boom) as info:
        FLUSH_TRIGGERS[trigger](parser)
    check_failed_flush(parser, info, error, calls)
    # The text is gone and Expat does not resume.
    with pytest.raises(tagwire.ExpatError):
        parser.Parse(b"<x/>", True)
    assert calls == [calls[0]]


@pytest.mark.parametrize(
    "assignment",
    [("buffer_text", False), ("buffer_size", 64), ("CharacterDataHandler", None),
     ("CharacterDataHandler", print)],
)
def test_raising_during_a_setter_flush(assignment):
    parser = tagwire.ParserCreate()
    parser.buffer_text = True
    calls = []
    error = Boom()

    def text(data):
        calls.append(data)
        raise error

    parser.CharacterDataHandler = text
    pending(parser)
    name, value = assignment
    with pytest.raises(Boom) as info:
        setattr(parser, name, value)
    check_failed_flush(parser, info, error, calls)
    assert calls == ["abc"]
    # A failed flush leaves buffering and the size as they were.
    assert parser.buffer_text is True
    assert parser.buffer_size == 8192


def test_failed_flush_releases_the_handler_and_the_text():
    parser = tagwire.ParserCreate()
    parser.buffer_text = True

    def text(data):
        raise Boom

    before = sys.getrefcount(text)
    parser.CharacterDataHandler = text
    with pytest.raises(Boom):
        parser.Parse(b"<doc>abc</doc>", True)
    assert sys.getrefcount(text) == before


def test_entity_text_from_a_sub_parser_keeps_its_place(feed):
    parser = tagwire.ParserCreate()
    parser.buffer_text = True
    texts = []
    parser.CharacterDataHandler = texts.append

    def external(context, base, system_id, public_id):
        sub = parser.ExternalEntityParserCreate(context)
        assert sub.buffer_text is True and sub.buffer_used == 0
        sub.Parse(b"in&amp;side", True)
        return 1

    parser.ExternalEntityRefHandler = external
    feed(parser, b'<!DOCTYPE doc [<!ENTITY e SYSTEM "e">]><doc>be&amp;fore&e;af&amp;ter</doc>')
    # The creator's text before the reference was delivered before the handler ran.
    inside = texts.index("in&side")
    assert "".join(texts[:inside]) == "be&fore"
    assert "".join(texts[inside + 1 :]) == "af&ter"
