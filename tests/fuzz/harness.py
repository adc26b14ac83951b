"""One fuzz input, run against tagwire: the parser settings, the handlers' behaviour and the
way the document is fed all come from the input, so every run is reproducible.

Input layout: an 8-byte header, then the document.

    h[0]  namespace separator          h[1]  forced encoding
    h[2]  flag bits (see FLAG_*)        h[3]  buffer_size
    h[4]  feeding mode                  h[4:8] seed of the handlers' random choices

With h[3] & 0x80 the document also goes through iterparse or EventParser with the same
options. `run_one(data)` returns normally when every outcome was one that the module documents
(success, ExpatError, the handler's own exception, RuntimeError for re-entry, or an
exception the fuzzer provoked on purpose); anything else raises `Finding`. A crash, a
sanitizer report or a SystemError is a finding too. Needs no fuzzing engine: the
regression tests replay saved inputs through it.
"""

import gc
import io
import random

import tagwire

HEADER_SIZE = 8

SEPARATORS = ["omit", None, "", ":", " ", "!", "\x7f", "\x01"]
# Mostly no forced encoding; then Expat's own, single-byte code pages that go through the
# interpreter's codecs, UTF-8 under other names, stateful codecs read byte by byte,
# multi-byte ones the module refuses, and names no codec knows.
ENCODINGS = [None] * 10 + [
    "utf-8", "UTF-16", "utf-16le", "iso-8859-1", "us-ascii",
    "cp1252", "cp437", "koi8-r", "mac-roman", "iso-8859-5", "cp1250", "cp037", "latin-1",
    "shift_jis", "utf-32", "big5", "x-no-such-codec", "rot13",
    "utf8", "utf-8-sig", "iso2022-jp", "hz",
]
BUFFER_SIZES = [8192, 1, 2, 3, 5, 8, 16, 17, 64, 100, 1000, 2048, 4096, 65536]

FLAG_ORDERED = 1
FLAG_SPECIFIED = 2
FLAG_BUFFER = 4
FLAG_TRIPLETS = 8
FLAG_NO_INTERN = 16
FLAG_OWN_INTERN = 32
FLAG_PARAM_ENTITIES = 64
FLAG_FOREIGN_DTD = 128

HANDLER_NAMES = (
    "StartElementHandler", "EndElementHandler", "ProcessingInstructionHandler",
    "CharacterDataHandler", "UnparsedEntityDeclHandler", "NotationDeclHandler",
    "StartNamespaceDeclHandler", "EndNamespaceDeclHandler", "CommentHandler",
    "StartCdataSectionHandler", "EndCdataSectionHandler", "DefaultHandler",
    "DefaultHandlerExpand", "NotStandaloneHandler", "ExternalEntityRefHandler",
    "StartDoctypeDeclHandler", "EndDoctypeDeclHandler", "EntityDeclHandler", "XmlDeclHandler",
    "ElementDeclHandler", "AttlistDeclHandler", "SkippedEntityHandler",
)
INT_HANDLERS = {"NotStandaloneHandler", "ExternalEntityRefHandler"}

# Bodies for external entities and DTDs; sub-parsers also get pieces of the document.
ENTITY_BODIES = [
    b"",
    b"text &amp; more",
    b"<e a='1'>inner<f/></e>",
    b"<?xml version='1.0' encoding='iso-8859-1'?>caf\xe9",
    b"<?xml version='1.0' encoding='cp1252'?><x>\x80\x99</x>",
    b"<!ELEMENT doc ANY><!ATTLIST doc a CDATA 'v'><!ENTITY e 'value'>",
    b"<!ENTITY % p '<!ENTITY q \"Q\">'>%p;<!ELEMENT a (b|c)*>",
    b"<!ENTITY ext SYSTEM 'again.ent'><!NOTATION n SYSTEM 'n'>",
    b"<![CDATA[x]]><!-- c --><?pi data?>",
    b"<bad",
    b"\xff\xfe<\x00e\x00/\x00>\x00",
]

MAX_CALLS = 3000    # handler calls that act, per input; later calls just return
MAX_SUBPARSERS = 24
MAX_DEPTH = 4       # nested sub-parser feeding


class Finding(AssertionError):
    """An outcome the module does not document."""


class FuzzRaise(Exception):
    """Raised by a handler on purpose."""


class State:
    """Everything one input's run shares: the random stream and what was provoked."""

    def __init__(self, data):
        header = data[:HEADER_SIZE].ljust(HEADER_SIZE, b"\0")
        self.header = header
        self.doc = data[HEADER_SIZE:]
        self.rng = random.Random(header[4:])
        self.calls = 0
        self.depth = 0
        self.subparsers = []
        self.parsers = []
        # Exceptions that may end a feeding call: the documented ones, plus those the
        # run provokes on purpose (added as it does so).
        self.allowed = {tagwire.ExpatError, FuzzRaise, RecursionError, LookupError}
        self.active = []  # parsers inside a feeding call, innermost last
        self.text_handlers = 0  # character handlers running now (a flush may be delivering)
        self.creators = {}  # id of a sub-parser -> the parser it was made from

    def allow(self, *types):
        self.allowed.update(types)


def documented(state, exc):
    if isinstance(exc, (SystemError, UnicodeDecodeError)):
        return False  # Expat hands over UTF-8 only: a decoding error is the module's
    if isinstance(exc, tuple(state.allowed)):
        return True
    if type(exc) is UnicodeError:
        return True  # a codec that cannot describe its table (idna and the like)
    return type(exc) is ValueError and str(exc) == "multi-byte encodings are not supported"


def check_outcome(state, exc, where):
    """Fails unless exc (None for success) is a documented outcome."""
    if exc is None:
        return
    if not documented(state, exc):
        raise Finding(f"{where}: {type(exc).__name__}: {exc}") from exc
    if type(exc) is RuntimeError and "cannot feed a parser" not in str(exc):
        raise Finding(f"{where}: RuntimeError: {exc}") from exc
    if isinstance(exc, tagwire.ExpatError):
        for attr in ("code", "lineno", "offset"):
            if type(getattr(exc, attr, None)) is not int:
                raise Finding(f"{where}: ExpatError without an int {attr}") from exc


def parser_options(state):
    """ParserCreate's keyword arguments, from the header."""
    h = state.header
    kwargs = {}
    sep = SEPARATORS[h[0] % len(SEPARATORS)]
    if sep != "omit":
        kwargs["namespace_separator"] = sep
    enc = ENCODINGS[h[1] % len(ENCODINGS)]
    if enc is not None:
        kwargs["encoding"] = enc
    flags = h[2]
    if flags & FLAG_NO_INTERN:
        kwargs["intern"] = None
    elif flags & FLAG_OWN_INTERN:
        kwargs["intern"] = {"doc": "doc", "a": "A", "e": 5}
    return kwargs


def new_parser(state):
    h = state.header
    flags = h[2]
    p = tagwire.ParserCreate(**parser_options(state))
    p.ordered_attributes = flags & FLAG_ORDERED
    p.specified_attributes = flags & FLAG_SPECIFIED
    p.namespace_prefixes = flags & FLAG_TRIPLETS
    if flags & FLAG_BUFFER:
        p.buffer_text = True
        p.buffer_size = BUFFER_SIZES[h[3] % len(BUFFER_SIZES)]
    if flags & FLAG_PARAM_ENTITIES:
        p.SetParamEntityParsing(tagwire.XML_PARAM_ENTITY_PARSING_ALWAYS)
    if flags & FLAG_FOREIGN_DTD:
        p.UseForeignDTD()
    if state.rng.random() < 0.3:
        p.SetReparseDeferralEnabled(state.rng.random() < 0.5)
    for name in HANDLER_NAMES:
        if state.rng.random() < 0.85:
            setattr(p, name, make_handler(state, p, name))
    state.parsers.append(p)
    return p


def make_handler(state, parser, name):
    def handler(*args):
        return act(state, parser, name, args)

    return handler


# ---------------------------------------------------------------------------------------------
# What a handler does


def int_result(state):
    r = state.rng.random()
    if r < 0.85:
        return 1
    if r < 0.9:
        return 0
    if r < 0.93:
        return True
    if r < 0.95:
        return 2**32
    state.allow(TypeError, OverflowError)
    return state.rng.choice([None, "1", 2**70, 1.5])


def act(state, parser, name, args):
    check_arguments(name, args)
    state.calls += 1
    rng = state.rng
    if state.calls <= MAX_CALLS:
        text = name == "CharacterDataHandler"
        state.text_handlers += text
        try:
            if name == "ExternalEntityRefHandler" and rng.random() < 0.7:
                feed_external_entity(state, parser, args)
            while rng.random() < 0.35:
                ACTIONS[rng.randrange(len(ACTIONS))](state, parser)
        finally:
            state.text_handlers -= text
    return int_result(state) if name in INT_HANDLERS else None


def check_arguments(name, args):
    # Every argument is a str, None, int, bool, a dict/list of attributes or a model tuple.
    for a in args:
        if a is not None and not isinstance(a, (str, int, dict, list, tuple)):
            raise Finding(f"{name} received a {type(a).__name__}")
    if name == "CharacterDataHandler" and (len(args) != 1 or not isinstance(args[0], str)):
        raise Finding(f"CharacterDataHandler received {args!r}")


def do_raise(state, parser):
    raise FuzzRaise("raised by a handler")


def replace_handler(state, parser):
    name = state.rng.choice(HANDLER_NAMES)
    r = state.rng.random()
    if r < 0.4:
        value = None
    elif r < 0.45:
        state.allow(TypeError)
        value = 42
    else:
        value = make_handler(state, parser, name)
    setattr(parser, name, value)


def clear_handlers(state, parser):
    for name in HANDLER_NAMES:
        setattr(parser, name, None)


def change_buffering(state, parser):
    r = state.rng.random()
    if r < 0.4:
        parser.buffer_text = not parser.buffer_text
    elif r < 0.8:
        parser.buffer_size = state.rng.choice(BUFFER_SIZES)
    else:
        parser.CharacterDataHandler = make_handler(state, parser, "CharacterDataHandler")


def read_positions(state, parser):
    values = (
        parser.CurrentLineNumber, parser.CurrentColumnNumber, parser.CurrentByteIndex,
        parser.ErrorCode, parser.ErrorLineNumber, parser.ErrorColumnNumber,
        parser.ErrorByteIndex, parser.buffer_used, parser.buffer_size,
    )
    if not all(type(v) is int for v in values):
        raise Finding(f"position attributes: {values!r}")
    if parser.buffer_used < 0 or parser.buffer_used > parser.buffer_size:
        raise Finding(f"buffer_used {parser.buffer_used} of {parser.buffer_size}")
    context = parser.GetInputContext()
    if context is not None and type(context) is not bytes:
        raise Finding(f"GetInputContext returned {type(context).__name__}")
    base = parser.GetBase()
    if base is not None and type(base) is not str:
        raise Finding(f"GetBase returned {type(base).__name__}")
    parser.buffer_text, parser.ordered_attributes, parser.specified_attributes  # noqa: B018
    parser.namespace_prefixes, parser.intern, parser.GetReparseDeferralEnabled()  # noqa: B018


def change_flags(state, parser):
    attr = state.rng.choice(["ordered_attributes", "specified_attributes", "namespace_prefixes"])
    setattr(parser, attr, not getattr(parser, attr))


def change_settings(state, parser):
    rng = state.rng
    r = rng.random()
    if r < 0.3:
        parser.SetBase(rng.choice(["", "base/", "http://x/y", "caf\u00e9"]))
    elif r < 0.5:
        result = parser.SetParamEntityParsing(rng.randrange(3))
        if type(result) is not int:
            raise Finding(f"SetParamEntityParsing returned {result!r}")
    elif r < 0.7:
        try:
            parser.UseForeignDTD(rng.random() < 0.5)
        except tagwire.ExpatError:
            pass  # refused once parsing has started
    else:
        parser.SetReparseDeferralEnabled(rng.random() < 0.5)


def try_reentry(state, parser):
    # Feeding a parser that is inside its own feeding call must be refused before it reaches
    # Expat; feeding an idle one (a spare sub-parser) from a handler is allowed.
    rng = state.rng
    target = parser
    if rng.random() < 0.3:
        target = rng.choice(state.parsers + state.subparsers)
    busy = any(target is p for p in state.active)
    if not busy and state.depth >= MAX_DEPTH:
        return
    state.depth += 1
    try:
        if busy:
            if rng.random() < 0.5:
                target.Parse(b"<x/>", rng.random() < 0.5)
            else:
                target.ParseFile(io.BytesIO(b"<x/>"))
        else:
            feed(state, target, rng.choice(ENTITY_BODIES), rng.randrange(4))
    except RuntimeError as e:
        if busy and type(e) is RuntimeError:
            if "cannot feed a parser" not in str(e):
                raise Finding(f"re-entry refused with {e!r}") from e
            if rng.random() < 0.1:
                state.allow(RuntimeError)
                raise
            return
        if type(e) is RuntimeError and "cannot feed a parser" in str(e) and (
            state.text_handlers or creator_of_a_feeding_parser(state, target)
        ):
            return  # an idle parser delivering buffered text, or sharing state, may refuse
        check_outcome(state, e, "feeding from a handler")
        raise
    except Finding:
        raise
    except BaseException as e:
        check_outcome(state, e, "feeding from a handler")
        if rng.random() < 0.2:
            raise
        return
    finally:
        state.depth -= 1
    if busy:
        raise Finding("a parser accepted input from inside its own feeding call")


def mutate_intern(state, parser):
    d = parser.intern
    if d is None:
        return
    r = state.rng.random()
    if r < 0.3:
        d.clear()
    elif r < 0.6:
        d["doc"] = "DOC"
        d["a"] = 7
    else:
        for key in list(d)[:3]:
            d[key] = f"{key}_"


def collect(state, parser):
    if state.rng.random() < 0.1:
        gc.collect()


def spare_subparser(state, parser):
    # A sub-parser made outside an entity reference, fed later or never.
    if len(state.subparsers) >= MAX_SUBPARSERS:
        return
    rng = state.rng
    context = rng.choice([None, "", "ctx", "a=b", "xml=http://wrong/", "x\fy=z"])
    try:
        sub = parser.ExternalEntityParserCreate(context)
    except MemoryError:
        return  # Expat refuses some contexts, which the module reports as MemoryError
    add_subparser(state, parser, sub)


ACTIONS = [
    do_raise,
    replace_handler, replace_handler,
    clear_handlers,
    change_buffering, change_buffering,
    read_positions, read_positions, read_positions,
    change_flags,
    change_settings,
    try_reentry, try_reentry,
    mutate_intern,
    collect,
    spare_subparser,
]


# ---------------------------------------------------------------------------------------------
# Sub-parsers and feeding


def add_subparser(state, creator, sub):
    state.subparsers.append(sub)
    state.creators[id(sub)] = creator


def creator_of_a_feeding_parser(state, target):
    # Expat shares state between a parser and the sub-parsers made from it, so the module
    # may refuse to feed a parser while one of those is being fed.
    for p in state.active:
        while id(p) in state.creators:
            p = state.creators[id(p)]
            if p is target:
                return True
    return False


def feed_external_entity(state, parser, args):
    if len(state.subparsers) >= MAX_SUBPARSERS or state.depth >= MAX_DEPTH:
        return
    rng = state.rng
    context = args[0]
    try:
        if rng.random() < 0.2:
            sub = parser.ExternalEntityParserCreate(context, rng.choice(["utf-8", "iso-8859-1", "cp1252"]))
        else:
            sub = parser.ExternalEntityParserCreate(context)
    except MemoryError:
        # Expat refuses a sub-parser for contexts it cannot restore.
        return
    add_subparser(state, parser, sub)
    # Inherited handlers act on the creator; some of the sub-parser's own act on it.
    for name in rng.sample(HANDLER_NAMES, rng.randrange(4)):
        setattr(sub, name, make_handler(state, sub, name))
    if rng.random() < 0.5:
        body = rng.choice(ENTITY_BODIES)
    else:
        start = rng.randrange(len(state.doc) + 1)
        body = state.doc[start : start + rng.randrange(1, 200)]
    state.depth += 1
    try:
        feed(state, sub, body, rng.randrange(4))
    except Finding:
        raise
    except BaseException as e:
        check_outcome(state, e, "feeding a sub-parser")
        if rng.random() < 0.3:
            raise
    finally:
        state.depth -= 1


class Reader:
    """A read() that hands out random-sized pieces, and at times misbehaves."""

    def __init__(self, state, data):
        self.state = state
        self.data = data
        self.pos = 0

    def read(self, size):
        rng = self.state.rng
        if type(size) is not int or size != 2048:
            raise Finding(f"read({size!r})")
        r = rng.random()
        if r < 0.01:
            raise FuzzRaise("read failed")
        if r < 0.015:
            self.state.allow(TypeError)
            return "text"
        if r < 0.02:
            self.state.allow(ValueError)
            return b"x" * 2049
        n = rng.choice([1, 2, 7, 100, 2048, rng.randrange(2049)])
        chunk = self.data[self.pos : self.pos + n]
        self.pos += len(chunk)
        return bytearray(chunk) if r < 0.1 else chunk


def pieces(rng, data):
    out = []
    pos = 0
    while pos < len(data):
        n = rng.choice([1, 2, 3, 16, 100, 1000, len(data)])
        out.append(data[pos : pos + n])
        pos += n
    return out or [b""]


def feed(state, parser, data, mode):
    """Feeds data whole (mode 0), in pieces (1), in pieces as str (2) or by ParseFile (3)."""
    rng = state.rng
    if mode == 3:
        result = feeding_call(state, parser, parser.ParseFile, Reader(state, data))
        check_result(state, parser, result)
        return
    chunks = [data] if mode == 0 else pieces(rng, data)
    for i, chunk in enumerate(chunks):
        final = i == len(chunks) - 1
        if mode == 2:
            state.allow(UnicodeEncodeError)
            chunk = chunk.decode("utf-8", rng.choice(["replace", "surrogateescape"]))
        elif rng.random() < 0.1:
            chunk = rng.choice([bytearray, memoryview])(chunk)
        result = feeding_call(state, parser, parser.Parse, chunk, final)
        check_result(state, parser, result)
        if not final and not state.active and state.subparsers and rng.random() < 0.2:
            # Between two pieces of the document, with its creator half-way through it.
            feed_spare_subparser(state)


def feeding_call(state, parser, method, *args):
    state.active.append(parser)
    try:
        return method(*args)
    finally:
        state.active.pop()


def feed_spare_subparser(state):
    rng = state.rng
    sub = rng.choice(state.subparsers)
    if any(sub is p for p in state.active):
        return
    try:
        feed(state, sub, rng.choice(ENTITY_BODIES), rng.randrange(3))
    except Finding:
        raise
    except BaseException as e:
        check_outcome(state, e, "feeding a spare sub-parser")


def check_result(state, parser, result):
    if type(result) is not int or result != 1:
        raise Finding(f"feeding returned {result!r}")
    if parser.buffer_used != 0:
        raise Finding(f"buffer_used {parser.buffer_used} after a successful feeding call")


PULL_EVENTS = ("start", "end", "text", "comment", "pi", "start-ns", "end-ns")


class PullReader:
    """A read(n) for iterparse: random-sized pieces, bytes or str, and at times misbehaving."""

    def __init__(self, state, data, size):
        self.state = state
        self.data = data
        self.size = size
        self.pos = 0
        self.gave_text = False

    def read(self, size):
        rng = self.state.rng
        if type(size) is not int or size != self.size:
            raise Finding(f"read({size!r}) with chunk_size {self.size}")
        r = rng.random()
        if r < 0.01:
            raise FuzzRaise("read failed")
        if r < 0.015:
            self.state.allow(TypeError)
            return 5
        if r < 0.02:
            self.state.allow(ValueError)
            return b"x" * (size + 1)
        n = min(size, rng.choice([1, 2, 7, size, rng.randrange(size + 1)]))
        chunk = self.data[self.pos : self.pos + n]
        self.pos += len(chunk)
        if r < 0.1:
            return bytearray(chunk)
        if r < 0.15 and chunk:
            self.state.allow(UnicodeEncodeError)
            self.gave_text = True  # the document is read as UTF-8 from here on
            return chunk.decode("utf-8", "surrogateescape")
        return chunk


def check_events(pairs, events, complete):
    """Each pair names an event asked for; text never comes twice in a row; a complete
    document starts and ends every element."""
    balanced = "start" in events and "end" in events
    depth = 0
    previous = None
    for pair in pairs:
        if type(pair) is not tuple or len(pair) != 2 or pair[0] not in events:
            raise Finding(f"event {pair!r} for events {events}")
        if pair[0] == "text" and (previous == "text" or not pair[1]):
            raise Finding(f"text event {pair!r} after {previous}")
        depth += {"start": 1, "end": -1}.get(pair[0], 0)
        if balanced and depth < 0:
            raise Finding("an end event without its start")
        previous = pair[0]
    if complete and balanced and depth != 0:
        raise Finding(f"{depth} elements left open at the end")


def check_lazy_attributes(state, kwargs, pairs):
    """The starts of a stream with lazy_attributes against those of the dict path, for the
    same document fed whole: each mapping must equal its dict, and read as one."""
    plain = dict(kwargs, lazy_attributes=False)
    parser = tagwire.EventParser(("start",), **plain)
    try:
        parser.feed(state.doc)
        parser.close()
        expected = [value for _, value in parser.read_events()]
    except Exception as e:
        raise Finding(f"the dict path failed where lazy attributes did not: {e!r}")
    got = [value for event, value in pairs if event == "start"]
    if got != expected:
        raise Finding(f"lazy starts {got!r} differ from {expected!r}")
    for (_, mapping), (_, attributes) in zip(got, expected):
        if dict(mapping.items()) != attributes or len(mapping) != len(attributes) or \
                [mapping[k] for k in mapping] != list(attributes.values()):
            raise Finding(f"{mapping!r} reads differently from {attributes!r}")


def run_pull(state):
    """The document through iterparse or EventParser, with the same options."""
    rng = state.rng
    kwargs = parser_options(state)
    flags = state.header[2]
    kwargs.update(
        ordered_attributes=bool(flags & FLAG_ORDERED),
        specified_attributes=bool(flags & FLAG_SPECIFIED),
        namespace_prefixes=bool(flags & FLAG_TRIPLETS),
    )
    kwargs["lazy_attributes"] = lazy = not kwargs["ordered_attributes"] and rng.random() < 0.4
    if rng.random() < 0.5:
        kwargs["reparse_deferral"] = rng.random() < 0.5
    namespaces = kwargs.get("namespace_separator") is not None
    events = tuple(e for e in PULL_EVENTS if rng.random() < 0.7 and (namespaces or "-ns" not in e))
    pairs = []
    complete = False
    reader = None
    try:
        if rng.random() < 0.5:
            size = rng.choice([1, 3, 64, 4096, 65536])
            reader = PullReader(state, state.doc, size)
            it = tagwire.iterparse(reader, events, chunk_size=size, **kwargs)
            for pair in it:
                pairs.append(pair)
                if rng.random() < 0.001:
                    return  # dropped half-way
        else:
            parser = tagwire.EventParser(events, **kwargs)
            for piece in pieces(rng, state.doc):
                parser.feed(piece)
                for pair in parser.read_events():
                    pairs.append(pair)
                    if rng.random() < 0.01:
                        parser.feed(b"")  # more data while reading: included
                    if rng.random() < 0.001:
                        return
            parser.close()
            pairs.extend(parser.read_events())
        complete = True
    except Finding:
        raise
    except BaseException as e:
        check_outcome(state, e, "pull parsing")
    finally:
        check_events(pairs, events, complete)
    if complete and lazy and "start" in events and not (reader and reader.gave_text):
        check_lazy_attributes(state, kwargs, pairs)


STEERING_REFUSALS = {"forbid_dtd", "forbid_entities", "max_depth"}


def plain_pull(doc, events, kwargs):
    """(pairs, error) of an EventParser fed the whole document at once."""
    pairs = []
    try:
        parser = tagwire.EventParser(events, **kwargs)
        parser.feed(doc)
        parser.close()
    except Exception as e:
        return pairs, e
    try:
        pairs.extend(parser.read_events())  # keeps the pairs before an error
    except Exception as e:
        return pairs, e
    return pairs, None


def steered(pairs, events, tags, clark):
    """What the steering keywords promise, built from the plain stream of every event."""
    def name(n):
        if clark is None or not isinstance(n, str):
            return n
        uri, sep, local = n.rpartition(clark)
        return "{%s}%s" % (uri, local) if sep else n

    def attributes(a):
        if isinstance(a, list):
            return [name(v) if i % 2 == 0 else v for i, v in enumerate(a)]
        return {name(k): v for k, v in a.items()}

    out = []
    inside = 0
    for event, value in pairs:
        raw = value[0] if event == "start" else value
        if event == "start":
            value = (name(value[0]), attributes(value[1]))
        elif event == "end":
            value = name(value)
        if event in ("start", "end") and tags is not None:
            if raw not in tags:
                continue
            inside += 1 if event == "start" else 0
        keep = tags is None or inside > 0 or event in ("start", "end", "start-ns", "end-ns")
        if event == "end" and tags is not None:
            inside -= 1
        if keep and event in events:
            if event == "text" and out and out[-1][0] == "text":
                out[-1] = ("text", out[-1][1] + value)
            else:
                out.append((event, value))
    return out


def run_steered(state):
    """The document through a stream with the steering keywords, against the plain stream of
    every event filtered, renamed and merged here as the keywords promise."""
    rng = state.rng
    kwargs = parser_options(state)
    kwargs.pop("intern", None)  # names as Expat reports them, so that tags can name them
    flags = state.header[2]
    kwargs.update(ordered_attributes=bool(flags & FLAG_ORDERED),
                  specified_attributes=bool(flags & FLAG_SPECIFIED),
                  namespace_prefixes=bool(flags & FLAG_TRIPLETS))
    separator = kwargs.get("namespace_separator")
    every = PULL_EVENTS if separator is not None else tuple(e for e in PULL_EVENTS if "-ns" not in e)
    plain, plain_error = plain_pull(state.doc, every, kwargs)
    options = {}
    clark = None
    if (separator not in (None, "") and not kwargs["namespace_prefixes"]
            and rng.random() < 0.5):
        options["clark_names"] = True
        clark = separator
    names = sorted({v[0] if e == "start" else v for e, v in plain if e in ("start", "end")})
    tags = None
    if rng.random() < 0.7:
        tags = set(rng.sample(names, min(len(names), rng.choice([1, 1, 2, 3]))))
        if not tags or rng.random() < 0.2:
            tags.add("never-an-element")
        as_given = [steered([("end", t)], ("end",), None, clark)[0][1] for t in sorted(tags)]
        options["tag"] = as_given[0] if len(as_given) == 1 and rng.random() < 0.5 else as_given
    options["positions"] = rng.random() < 0.5
    for flag in ("forbid_dtd", "forbid_entities"):
        if rng.random() < 0.2:
            options[flag] = True
    if rng.random() < 0.3:
        options["max_depth"] = rng.choice([0, 1, 2, 3, 8, 100])
    events = tuple(e for e in every if rng.random() < 0.7)
    expected = steered(plain, events, tags, clark)

    got, where, error = [], [], None
    try:
        parser = tagwire.EventParser(events, **kwargs, **options)
        for piece in pieces(rng, state.doc) + [None]:
            if piece is None:
                parser.close()
            else:
                parser.feed(piece)
            for pair in parser.read_events():
                got.append(pair)
                if options["positions"]:
                    where.append(parser.position)
    except Finding:
        raise
    except BaseException as e:
        error = e
    for pos in where:
        if type(pos) is not tuple or len(pos) != 2 or pos[0] < 1 or pos[1] < 0:
            raise Finding(f"position {pos!r}")
    if any(b[0] < a[0] for a, b in zip(where, where[1:])):
        raise Finding(f"positions go back: {where}")
    if error is None:
        if plain_error is not None:
            raise Finding(f"a steered stream passed where the plain one raised {plain_error!r}")
        if got != expected:
            raise Finding(f"steered stream {options}: {got!r}, expected {expected!r}")
        depth = deepest = 0
        for event, _ in plain:
            depth += {"start": 1, "end": -1}.get(event, 0)
            deepest = max(depth, deepest)
        if deepest > options.get("max_depth", deepest):
            raise Finding(f"nesting {deepest} passed max_depth={options['max_depth']}")
        return
    if isinstance(error, tagwire.RefusedError):
        if error.refused not in options or error.refused not in STEERING_REFUSALS:
            raise Finding(f"refused by {error.refused!r} with options {options}")
        check_outcome(state, error, "a steered stream")
    elif type(error) is not type(plain_error):
        check_outcome(state, error, "a steered stream")
        if plain_error is None:
            raise Finding(f"a steered stream raised {error!r} where the plain one passed")
    # What came before the error is what the plain stream had there; the text before the
    # error may be cut shorter, depending on where the input was split.
    head = got[:-1] if got and got[-1][0] == "text" else got
    if head != expected[: len(head)]:
        raise Finding(f"steered stream {options} before {error!r}: {got!r}, expected {expected!r}")


def run_one(data):
    state = State(bytes(data))
    parser = new_parser(state)
    mode = state.header[4] % 4
    try:
        feed(state, parser, state.doc, mode)
    except Finding:
        raise
    except BaseException as e:
        check_outcome(state, e, "Parse")
    # Sub-parsers outlive their entity reference; feed a few after the parse ended.
    for sub in state.subparsers[:4]:
        try:
            feed(state, sub, state.rng.choice(ENTITY_BODIES), 0)
        except Finding:
            raise
        except BaseException as e:
            check_outcome(state, e, "feeding a sub-parser afterwards")
    if state.header[3] & 0x80:
        run_pull(state)
        run_steered(state)
