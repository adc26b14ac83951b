"""reparse_deferral for event streams: what a client of a request/response protocol sees."""

import io

import pytest

import tagwire

from test_events import Boolless

# Expat's own default for a new parser: True where it defers, False where it has no deferral.
EXPAT_DEFERS = tagwire.ParserCreate().GetReparseDeferralEnabled()

# A stanza of 20 KB after the stream's start tag, as a peer sends it and then waits.
STANZA = b"<msg body='" + b"x" * 20000 + b"'/>"


def events_after_each_feed(size, **options):
    """[(piece index, event, name)] for the stanza fed in pieces of size after <stream>."""
    p = tagwire.EventParser(**options)
    p.feed(b"<stream>")
    seen = [(-1, event, value if event == "end" else value[0]) for event, value in p.read_events()]
    pieces = [STANZA[i : i + size] for i in range(0, len(STANZA), size)]
    for index, piece in enumerate(pieces):
        p.feed(piece)
        seen += [(index, event, value if event == "end" else value[0]) for event, value in p.read_events()]
    return seen, len(pieces) - 1


@pytest.mark.parametrize("size", [1, 7, 1000])
def test_stanza_is_handed_out_when_complete(size):
    seen, last = events_after_each_feed(size, reparse_deferral=False)
    # Both events of the empty-element tag, after the very feed that completes it.
    assert seen == [(-1, "start", "stream"), (last, "start", "msg"), (last, "end", "msg")]


@pytest.mark.parametrize("size", [1, 7, 1000])
@pytest.mark.parametrize("options", [{}, {"reparse_deferral": True}], ids=["default", "True"])
def test_stanza_with_deferral(size, options):
    seen, last = events_after_each_feed(size, **options)
    if not EXPAT_DEFERS:
        # An Expat without deferral hands the stanza out at once, whatever the option.
        assert seen == [(-1, "start", "stream"), (last, "start", "msg"), (last, "end", "msg")]
        return
    # Expat holds the large token back until more data arrives than it has buffered: a
    # peer that waits for the answer never sends it.
    assert seen == [(-1, "start", "stream")]


def test_held_events_come_out_in_order():
    p = tagwire.EventParser()
    for i in range(0, len(STANZA), 1000):
        p.feed(STANZA[i : i + 1000] if i else b"<stream>" + STANZA[:1000])
    held = [e for e, _ in p.read_events()]
    p.feed(b"</stream>")
    later = [e for e, _ in p.read_events()]
    p.close()
    last = [e for e, _ in p.read_events()]
    assert held + later + last == ["start", "start", "end", "end"]
    if EXPAT_DEFERS:
        # A few bytes more are not enough for Expat to look at the large token again: only
        # the end of the document (or as much data as it holds) releases it.
        assert held == ["start"] and later == []


@pytest.mark.parametrize("value", [False, True, 0, 1, "", "yes"])
def test_values_by_truth_and_same_document(value):
    doc = b"<stream>" + STANZA + b"</stream>"
    expected = [(e, v if e == "end" else v[0]) for e, v in tagwire.iterparse(io.BytesIO(doc))]
    got = [
        (e, v if e == "end" else v[0])
        for e, v in tagwire.iterparse(io.BytesIO(doc), chunk_size=999, reparse_deferral=value)
    ]
    assert got == expected == [("start", "stream"), ("start", "msg"), ("end", "msg"), ("end", "stream")]


@pytest.mark.parametrize("entry", ["EventParser", "iterparse"])
def test_truth_test_failure_propagates(entry):
    lead = () if entry == "EventParser" else (io.BytesIO(b"<doc/>"),)
    with pytest.raises(ZeroDivisionError):
        getattr(tagwire, entry)(*lead, reparse_deferral=Boolless())
