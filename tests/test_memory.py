"""What a parser holds: a client that streams many small items through one parser, or through
a sub-parser, keeps the interpreter's traced peak small."""

import tracemalloc

import pytest

import tagwire
from conftest import gc_collect

ITEMS = 20_000
PEAK_LIMIT = 32 * 1024


def _started():
    p = tagwire.ParserCreate()
    p.Parse(b"<feed>")
    return p


def _stream(p, buffer_text):
    p.StartElementHandler = lambda name, attributes: None
    p.EndElementHandler = lambda name: None
    p.CharacterDataHandler = lambda text: None
    p.buffer_text = buffer_text
    for i in range(ITEMS):
        p.Parse(b'<item id="%d" kind="news"><title>Item %d</title><v>x</v></item>' % (i, i))


@pytest.mark.parametrize("buffer_text", [False, True], ids=["unbuffered", "buffered"])
@pytest.mark.parametrize("kind", ["parser", "sub-parser"])
def test_streaming_items_keeps_the_traced_peak_small(kind, buffer_text):
    # The creator of a sub-parser is made before tracing: only the streaming parser counts.
    creator = _started() if kind == "sub-parser" else None
    _stream(_started(), buffer_text)  # the interpreter's own caches settle first
    gc_collect()
    was_tracing = tracemalloc.is_tracing()
    if was_tracing:
        tracemalloc.stop()  # stopping clears the peak, so that it is this stream's alone
    tracemalloc.start()
    try:
        p = creator.ExternalEntityParserCreate("items") if creator else _started()
        _stream(p, buffer_text)
        peak = tracemalloc.get_traced_memory()[1]
        del p
    finally:
        tracemalloc.stop()
        if was_tracing:
            tracemalloc.start()
    assert peak < PEAK_LIMIT
