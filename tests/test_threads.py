"""Threads: several threads using one object either take turns or are refused with the
documented RuntimeError, and nothing crashes, no well-formed input fails, no event or text is
lost or delivered twice. First each refusal on its own, at a moment another thread holds the
object; then threads that share one object for a bounded number of rounds.

On a free-threaded interpreter the threads run at once; with a GIL the interpreter switches
between them as often as it can, at the same points (where Python code runs), so the same
checks hold on every build.
"""

import io
import sys
import threading
import time

import pytest

import tagwire

THREADS = 4
ROUNDS = 300

FEED_BUSY = "cannot feed a parser while another call is using this parser"
SAME_DOCUMENT = "cannot feed a parser while another thread is using a parser of the same document"
SUB_PARSER_FED = "cannot feed a parser while a sub-parser made from it is being fed"
FLUSH_BUSY = "cannot deliver the buffered text of a parser while another call is using this parser"
EVENTS_BUSY = "cannot feed an EventParser while another call is using this parser"
ITERATOR_BUSY = ("cannot advance an iterparse() iterator while another call is using it "
                 "(its own read(), in this thread or another)")


@pytest.fixture(autouse=True)
def frequent_switches():
    # With a GIL: switch threads as often as the interpreter allows, so that calls overlap.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_threads(target, count=THREADS, rounds=None):
    """Runs target(i) in count threads started together; re-raises the first failure. A
    failure breaks the barrier rounds, which the threads may wait on between rounds."""
    barrier = threading.Barrier(count)
    failures = []

    def body(i):
        try:
            barrier.wait()
            target(i)
        except BaseException as e:  # noqa: B902 - reported in the test's own thread
            failures.append(e)
            if rounds is not None:
                rounds.abort()

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]


def until_accepted(call, *refusals):
    """Calls call() until no refusal (a RuntimeError with one of these messages) stops it."""
    while True:
        try:
            return call()
        except RuntimeError as e:
            assert str(e) in refusals
            time.sleep(0)  # lets the thread that holds the object go on


class Alone:
    """Records, from inside handlers, whether two threads ever ran them at the same time."""

    def __init__(self):
        self.inside = set()
        self.overlaps = []

    def enter(self):
        me = threading.get_ident()
        if self.inside - {me}:
            self.overlaps.append(sorted(self.inside))
        self.inside.add(me)
        time.sleep(0)  # gives up the object's lock (and the GIL): another thread may try
        self.inside.discard(me)


def parser_and_sub_parser():
    """A parser inside its document element, and the sub-parser for the entity it referred to."""
    p = tagwire.ParserCreate()
    subs = []

    def ref(context, base, system_id, public_id):
        subs.append(p.ExternalEntityParserCreate(context))
        return 1

    p.ExternalEntityRefHandler = ref
    p.Parse(b"<!DOCTYPE r [<!ENTITY e SYSTEM 'e.xml'>]><r>&e;")
    return p, subs[0]


# ---------------------------------------------------------------------------------------------
# One refusal at a time: another thread is inside ParseFile, waiting in its source's read().


class WaitingSource:
    """A file whose reads after the first wait until the test lets them go on."""

    def __init__(self, first, rest=b""):
        self.blocks = [first, rest]
        self.waiting = threading.Event()
        self.go_on = threading.Event()

    def read(self, size):
        if len(self.blocks) == 1:
            self.waiting.set()
            assert self.go_on.wait(60)
        return self.blocks.pop(0) if self.blocks else b""


def buffered_parser():
    """A parser that buffers text, and the list its character handler appends to."""
    p = tagwire.ParserCreate()
    p.buffer_text = True
    texts = []
    p.CharacterDataHandler = texts.append
    return p, texts


def feeding_in_another_thread(target, source):
    """Starts target.ParseFile(source) in a thread and returns once it waits in read()."""
    failures = []

    def feed():
        try:
            target.ParseFile(source)
        except BaseException as e:  # noqa: B902
            failures.append(e)

    thread = threading.Thread(target=feed)
    thread.start()
    assert source.waiting.wait(60)
    return thread, failures


# case: (what the other thread feeds, the call made meanwhile, its refusal)
REFUSALS = {
    "Parse": ("parser", lambda p, sub: p.Parse(b"<x/>"), FEED_BUSY),
    "ParseFile": ("parser", lambda p, sub: p.ParseFile(io.BytesIO(b"<x/>")), FEED_BUSY),
    "sub-parser's Parse": ("parser", lambda p, sub: sub.Parse(b"<s/>"), SAME_DOCUMENT),
    "creator's Parse": ("sub-parser", lambda p, sub: p.Parse(b"<x/>"), SUB_PARSER_FED),
}


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_feeding_refused_while_another_thread_feeds(case):
    fed, call, message = REFUSALS[case]
    p, sub = parser_and_sub_parser()
    # The other thread's ParseFile ends the document it feeds; the other one goes on after.
    target, blocks, other, end = ((p, (b"<a/>", b"</r>"), sub, b"<s/>") if fed == "parser"
                                  else (sub, (b"<a>", b"</a>"), p, b"</r>"))
    source = WaitingSource(*blocks)
    thread, failures = feeding_in_another_thread(target, source)
    try:
        with pytest.raises(RuntimeError) as info:
            call(p, sub)
        assert str(info.value) == message
    finally:
        source.go_on.set()
        thread.join()
    assert failures == []
    assert other.Parse(end, True) == 1


# The setters that deliver buffered text first.
FLUSHING_SETTERS = {
    "buffer_text": ("buffer_text", False),
    "buffer_size": ("buffer_size", 64),
    "CharacterDataHandler": ("CharacterDataHandler", print),
}


@pytest.mark.parametrize("setter", sorted(FLUSHING_SETTERS))
def test_buffered_text_stays_with_the_thread_feeding_it(setter):
    # The other thread's ParseFile holds text between two blocks; emptying the buffer here
    # would lose what its next block adds to that text.
    name, value = FLUSHING_SETTERS[setter]
    p, texts = buffered_parser()
    before = getattr(p, name)
    source = WaitingSource(b"<r>some ", b"text</r>")
    thread, failures = feeding_in_another_thread(p, source)
    try:
        with pytest.raises(RuntimeError) as info:
            setattr(p, name, value)
        assert str(info.value) == FLUSH_BUSY
        assert p.buffer_used == len("some ")
    finally:
        source.go_on.set()
        thread.join()
    assert failures == []
    assert getattr(p, name) == before and texts == ["some text"]


def test_queries_and_settings_from_another_thread_take_their_turn():
    # What a handler of the feeding thread could do, another thread may do meanwhile.
    p, texts = buffered_parser()
    source = WaitingSource(b"<r a='1'>x", b"</r>")
    thread, failures = feeding_in_another_thread(p, source)
    try:
        assert (p.ErrorCode, p.buffer_used, p.buffer_text) == (0, 1, True)
        p.ordered_attributes = True
        p.EndElementHandler = texts.append
        p.SetBase("elsewhere")
    finally:
        source.go_on.set()
        thread.join()
    assert failures == [] and texts == ["x", "r"] and p.GetBase() == "elsewhere"


# ---------------------------------------------------------------------------------------------
# Threads that share one object, round after round.


def test_one_parser_fed_by_several_threads():
    p = tagwire.ParserCreate()
    p.buffer_text = True
    alone = Alone()
    log = []

    def start(name, attributes):
        log.append((threading.get_ident(), name, attributes.get("i")))
        alone.enter()

    p.StartElementHandler = start
    p.CharacterDataHandler = lambda text: log.append((threading.get_ident(), "#text", text))
    p.Parse(b"<r>")
    fed = {}
    every_round = threading.Barrier(THREADS)

    def feed(t):
        fed[t] = threading.get_ident()
        for k in range(ROUNDS):
            chunk = b"<c i='%d.%d'><d/>text %d</c>" % (t, k, k)
            every_round.wait()  # all threads call Parse at the same moment
            until_accepted(lambda: p.Parse(chunk), FEED_BUSY)

    run_threads(feed, rounds=every_round)
    p.Parse(b"</r>", True)
    assert alone.overlaps == []
    # Each chunk's events come in one piece, whole, from the thread that fed it, and each
    # thread's chunks in the order it fed them.
    chunks = [log[i : i + 3] for i in range(1, len(log), 3)]
    assert len(chunks) == THREADS * ROUNDS
    done = {t: 0 for t in range(THREADS)}
    for (who, c, i), (who_d, d, _), (who_text, kind, text) in chunks:
        t, k = map(int, i.split("."))
        assert (c, d, kind) == ("c", "d", "#text") and who == who_d == who_text == fed[t]
        assert (k, text) == (done[t], "text %d" % k)
        done[t] += 1


def test_handlers_assigned_while_another_thread_parses():
    p = tagwire.ParserCreate()
    calls = []

    def handler(*args):
        calls.append(args)
        time.sleep(0)

    choices = (handler, None, lambda *args: calls.append(args))
    names = ("StartElementHandler", "CharacterDataHandler", "DefaultHandler",
             "DefaultHandlerExpand", "CommentHandler", "StartDoctypeDeclHandler",
             "EndElementHandler")
    p.Parse(b"<!DOCTYPE r [<!ENTITY e 'entity text'>]><r>")

    def work(t):
        if t == 0:
            for k in range(ROUNDS * 2):
                p.Parse(b"<c>t &e; %d<!-- n --></c>" % k)
            p.Parse(b"</r>", True)
            return
        for k in range(ROUNDS * 3):
            setattr(p, names[(t + k) % len(names)], choices[(t * k) % len(choices)])

    run_threads(work)
    assert calls


def test_buffer_settings_changed_while_another_thread_parses():
    p, texts = buffered_parser()

    def collect(text):  # a delivery another thread's call may overlap
        texts.append(text)
        time.sleep(0)

    p.CharacterDataHandler = collect
    words = ["w%d " % k for k in range(ROUNDS * 4)]
    document = ("<r>" + "".join("<t>%s</t>" % w for w in words) + "</r>").encode()

    class Source:  # small reads, each a point where another thread can get in
        position = 0

        def read(self, size):
            time.sleep(0)
            block = document[self.position : self.position + 37]
            self.position += len(block)
            return block

    parsed = threading.Event()

    def work(t):
        if t == 0:
            p.ParseFile(Source())
            parsed.set()
            return
        k = 0
        while not parsed.is_set():  # as long as the document lasts
            k += 1
            try:
                if (t + k) % 2:
                    p.buffer_text = not p.buffer_text
                else:
                    p.buffer_size = 1 + (t * 7 + k * 13) % 40
            except RuntimeError as e:
                assert str(e) == FLUSH_BUSY

    run_threads(work)
    assert "".join(texts) == "".join(words)


def test_parser_and_its_sub_parser_fed_by_two_threads():
    p, sub = parser_and_sub_parser()
    alone = Alone()
    seen = {"m": 0, "s": 0}

    def start(name, attributes):
        seen[name] += 1
        alone.enter()

    p.StartElementHandler = sub.StartElementHandler = start

    def work(t):
        target, chunk, refusal = ((p, b"<m/>", SUB_PARSER_FED) if t == 0
                                  else (sub, b"<s/>", SAME_DOCUMENT))
        for k in range(ROUNDS):
            until_accepted(lambda: target.Parse(chunk), refusal)

    run_threads(work, count=2)
    sub.Parse(b"", True)
    p.Parse(b"</r>", True)
    assert alone.overlaps == []
    assert seen == {"m": ROUNDS, "s": ROUNDS}


def test_one_event_parser_shared():
    stream = tagwire.EventParser(("start",))
    stream.feed(b"<r>")
    got = []

    def work(t):
        for k in range(ROUNDS):
            chunk = b"<c i='%d.%d'/>" % (t, k)
            until_accepted(lambda: stream.feed(chunk), EVENTS_BUSY)
            got.extend(attributes.get("i") for _, (_, attributes) in stream.read_events())

    run_threads(work)
    stream.feed(b"</r>")
    stream.close()
    got.extend(attributes.get("i") for _, (_, attributes) in stream.read_events())
    expected = ["%d.%d" % (t, k) for t in range(THREADS) for k in range(ROUNDS)]
    assert sorted(got, key=str) == sorted(expected + [None], key=str)


def test_one_iterparse_iterator_shared():
    chunks = [b"<r>"] + [b"<c i='%d'/>" % k for k in range(ROUNDS * THREADS)] + [b"</r>"]

    class Source:  # each read a point where another thread can get in
        def read(self, size):
            time.sleep(0)
            return chunks.pop(0) if chunks else b""

    iterator = tagwire.iterparse(Source(), ("start",), chunk_size=64)
    got = []

    def work(t):
        while True:
            try:
                _, (name, attributes) = next(iterator)
            except StopIteration:
                return
            except RuntimeError as e:
                assert str(e) == ITERATOR_BUSY
                continue
            got.append(attributes.get("i", name))

    run_threads(work)
    assert sorted(got) == sorted(["r"] + [str(k) for k in range(ROUNDS * THREADS)])


@pytest.mark.parametrize("count", [3, 20], ids=["scanned", "looked-up"])
def test_lazy_attributes_shared(count):
    element = b"<e %s/>" % b" ".join(b"a%d='v%d'" % (i, i) for i in range(count))
    document = b"<r>" + element * ROUNDS + b"</r>"
    mappings = [attributes for event, (name, attributes)
                in tagwire.iterparse(io.BytesIO(document), ("start",), lazy_attributes=True)
                if name == "e"]
    expected = {"a%d" % i: "v%d" % i for i in range(count)}
    reads = [[] for _ in range(THREADS)]
    every_mapping = threading.Barrier(THREADS)

    def work(t):
        for m in mappings:
            every_mapping.wait()  # all threads read a mapping that nobody has read yet
            # Every thread asks for the values in another order, and first by another route.
            keys = ["a%d" % ((i + t * 5) % count) for i in range(count)]
            route = (m.__getitem__, m.get, lambda key: m.items() and dict(m.items())[key],
                     lambda key: m == expected and m[key])[t % 4]
            reads[t].append({key: route(key) for key in keys})
            assert repr(m) == "LazyAttributes(%r)" % (expected,) and m == dict(m)

    run_threads(work, rounds=every_mapping)
    # Each value was decoded once: every thread holds the same str object for it.
    for per_mapping in zip(*reads):
        for key in expected:
            assert len({id(read[key]) for read in per_mapping}) == 1
            assert per_mapping[0][key] == expected[key]
