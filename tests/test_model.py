"""Element declarations: content models as nested tuples, and the model's way back to Expat."""

import gc
import sys
import tracemalloc

import pytest

import tagwire
from conftest import HANDLER_NAMES, gc_collect

# Expat's content types and quantifiers, as they appear in the tuples.
EMPTY, ANY, MIXED, NAME, CHOICE, SEQ = 1, 2, 3, 4, 5, 6
NONE, OPT, REP, PLUS = 0, 1, 2, 3


def name(n, quant=NONE):
    return (NAME, quant, n, ())


def seq(*children, quant=NONE):
    return (SEQ, quant, None, children)


def choice(*children, quant=NONE):
    return (CHOICE, quant, None, children)


def exactly(got, want):
    """Equal, with tuples, ints, str and None exactly where the model has them."""
    if type(got) is not type(want):
        return False
    if isinstance(want, tuple):
        return len(got) == len(want) and all(exactly(g, w) for g, w in zip(got, want))
    return got == want


def declaration(model, element="doc"):
    return b"<!DOCTYPE doc [<!ELEMENT %s %s>]><doc/>" % (element.encode(), model.encode())


def collect(parser):
    decls = []
    parser.ElementDeclHandler = lambda element, model: decls.append((element, model))
    return decls


def handlers_left(parser):
    return [n for n in HANDLER_NAMES if getattr(parser, n) is not None]


MODELS = [
    ("EMPTY", (EMPTY, NONE, None, ())),
    ("ANY", (ANY, NONE, None, ())),
    ("(#PCDATA)", (MIXED, NONE, None, ())),
    ("(#PCDATA)*", (MIXED, REP, None, ())),
    ("(#PCDATA|a|b)*", (MIXED, REP, None, (name("a"), name("b")))),
    ("(a)", seq(name("a"))),
    ("(a?)", seq(name("a", OPT))),
    ("(a,b*)", seq(name("a"), name("b", REP))),
    ("(a,b+,c?)", seq(name("a"), name("b", PLUS), name("c", OPT))),
    ("(a|b)+", choice(name("a"), name("b"), quant=PLUS)),
    ("(a|b)?", choice(name("a"), name("b"), quant=OPT)),
    ("((a|b),c?)*", seq(choice(name("a"), name("b")), name("c", OPT), quant=REP)),
    ("(a|(b))", choice(name("a"), seq(name("b")))),
    (
        "(a,(b|(c,d+))*,e?)+",
        seq(
            name("a"),
            choice(name("b"), seq(name("c"), name("d", PLUS)), quant=REP),
            name("e", OPT),
            quant=PLUS,
        ),
    ),
    ("(\u00e9l\u00e9ment,x:y)", seq(name("\u00e9l\u00e9ment"), name("x:y"))),
]


@pytest.mark.parametrize("model, expected", MODELS, ids=[m for m, _ in MODELS])
def test_content_model_tuples(feed, model, expected):
    parser = tagwire.ParserCreate()
    decls = collect(parser)
    feed(parser, declaration(model))
    # Checked after the parse: the tuples are the handler's own, not views of Expat's tree.
    gc.collect()
    assert decls == [("doc", expected)]
    assert exactly(decls[0][1], expected)


def test_model_numbers_are_the_model_constants():
    model = tagwire.model
    assert (model.XML_CTYPE_EMPTY, model.XML_CTYPE_ANY, model.XML_CTYPE_MIXED) == (EMPTY, ANY, MIXED)
    assert (model.XML_CTYPE_NAME, model.XML_CTYPE_CHOICE, model.XML_CTYPE_SEQ) == (NAME, CHOICE, SEQ)
    assert (model.XML_CQUANT_NONE, model.XML_CQUANT_OPT) == (NONE, OPT)
    assert (model.XML_CQUANT_REP, model.XML_CQUANT_PLUS) == (REP, PLUS)


def test_several_declarations_in_order(feed):
    parser = tagwire.ParserCreate()
    decls = collect(parser)
    feed(
        parser,
        b"<!DOCTYPE doc [<!ELEMENT doc (item)*><!ELEMENT item (#PCDATA)>"
        b"<!ELEMENT empty EMPTY>]><doc/>",
    )
    assert decls == [
        ("doc", seq(name("item"), quant=REP)),
        ("item", (MIXED, NONE, None, ())),
        ("empty", (EMPTY, NONE, None, ())),
    ]


def test_namespaced_parser_leaves_model_names_alone():
    parser = tagwire.ParserCreate(namespace_separator=" ")
    decls = collect(parser)
    parser.Parse(declaration("(p:a,b)", "p:doc"), True)
    assert decls == [("p:doc", seq(name("p:a"), name("b")))]


def test_element_name_is_interned_but_model_names_are_not():
    parser = tagwire.ParserCreate()
    decls = collect(parser)
    starts = []
    parser.StartElementHandler = lambda n, attrs: starts.append(n)
    parser.Parse(
        b"<!DOCTYPE doc [<!ELEMENT item EMPTY><!ELEMENT doc (item,other)>]>"
        b"<doc><item/></doc>",
        True,
    )
    (item_name, _), (doc_name, doc_model) = decls
    assert item_name is parser.intern["item"]
    assert doc_name is parser.intern["doc"]
    assert starts[1] is item_name
    model_item = doc_model[3][0][2]
    assert model_item == "item" and model_item is not item_name
    assert "other" not in parser.intern


def test_without_interning_names_are_fresh():
    parser = tagwire.ParserCreate(intern=None)
    decls = collect(parser)
    starts = []
    parser.StartElementHandler = lambda n, attrs: starts.append(n)
    parser.Parse(b"<!DOCTYPE item [<!ELEMENT item EMPTY>]><item/>", True)
    assert decls[0][0] == starts[0] == "item"
    assert decls[0][0] is not starts[0]


# ---------------------------------------------------------------------------------------------
# Failures


class Boom(Exception):
    pass


def test_raising_handler_stops_and_clears(feed):
    parser = tagwire.ParserCreate()
    calls = []

    def fail(element, model):
        calls.append(element)
        raise Boom

    parser.ElementDeclHandler = fail
    with pytest.raises(Boom):
        feed(parser, b"<!DOCTYPE doc [<!ELEMENT a EMPTY><!ELEMENT b ANY>]><doc/>")
    assert calls == ["a"]
    assert handlers_left(parser) == []


PENDING_DOC = (
    b'<!DOCTYPE doc [<!ENTITY % ext SYSTEM "ext.dtd"> %ext;'
    b"<!ELEMENT doc (a,b)><!ELEMENT a EMPTY>]><doc/>"
)


def test_declarations_after_a_pending_exception_are_not_delivered(feed):
    # A result that cannot become an int leaves the exception pending while Expat goes on
    # through the rest of the DTD: those declarations are dropped.
    parser = tagwire.ParserCreate()
    parser.SetParamEntityParsing(tagwire.XML_PARAM_ENTITY_PARSING_ALWAYS)
    decls = collect(parser)
    parser.ExternalEntityRefHandler = lambda *args: None
    with pytest.raises(TypeError):
        feed(parser, PENDING_DOC)
    assert decls == []
    assert parser.ElementDeclHandler is not None


def _deep(depth):
    return "(" * depth + "a" + ")" * depth


def _expected_deep(depth):
    model = name("a")
    for _ in range(depth):
        model = seq(model)
    return model


def test_moderately_deep_model_converts():
    parser = tagwire.ParserCreate()
    decls = collect(parser)
    parser.Parse(declaration(_deep(150)), True)
    assert exactly(decls[0][1], _expected_deep(150))


def _stack_depth():
    frame, depth = sys._getframe(), 0
    while frame is not None:
        depth += 1
        frame = frame.f_back
    return depth


@pytest.mark.parametrize("depth", [200, 5000])
def test_model_deeper_than_the_recursion_limit(feed, depth):
    parser = tagwire.ParserCreate()
    decls = collect(parser)
    doc = declaration(_deep(depth))
    old_limit = sys.getrecursionlimit()
    sys.setrecursionlimit(_stack_depth() + 80)
    try:
        with pytest.raises(RecursionError) as info:
            feed(parser, doc)
    finally:
        sys.setrecursionlimit(old_limit)
    assert str(info.value).endswith(" in conv_content_model")
    assert decls == []
    assert handlers_left(parser) == []
    # A conversion failure is not the handler's: no entry names the event.
    assert "ElementDecl" not in [tb.tb_frame.f_code.co_name for tb in _walk(info.tb)]


def _walk(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


# ---------------------------------------------------------------------------------------------
# Every model goes back to Expat. Expat's memory comes from the interpreter's object allocator, which
# tracemalloc sees, so a model that is never freed shows up as traced memory that keeps growing.


def _growth(scenario, rounds=3, per_round=100):
    """Traced bytes left behind by `per_round` runs of `scenario`: the least over `rounds` rounds."""
    tracemalloc.start()
    try:
        scenario()
        growth = []
        for _ in range(rounds):
            gc_collect()
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(per_round):
                scenario()
            gc_collect()
            growth.append(tracemalloc.get_traced_memory()[0] - before)
    finally:
        tracemalloc.stop()
    return min(growth) // per_round


# Three declarations: a leak costs at least three nodes of Expat's tree (32 bytes each) per parse.
MODEL_DOC = b"<!DOCTYPE doc [<!ELEMENT doc (a,b*)><!ELEMENT a EMPTY><!ELEMENT b ANY>]><doc/>"
LEAK_PER_RUN = 64


def _delivered():
    parser = tagwire.ParserCreate()
    parser.ElementDeclHandler = lambda element, model: None
    parser.Parse(MODEL_DOC, True)


def _handler_raises():
    parser = tagwire.ParserCreate()

    def fail(element, model):
        raise Boom

    parser.ElementDeclHandler = fail
    try:
        parser.Parse(MODEL_DOC, True)
    except Boom:
        pass


def _exception_pending():
    parser = tagwire.ParserCreate()
    parser.SetParamEntityParsing(tagwire.XML_PARAM_ENTITY_PARSING_ALWAYS)
    parser.ElementDeclHandler = lambda element, model: None
    parser.ExternalEntityRefHandler = lambda *args: None
    try:
        parser.Parse(PENDING_DOC, True)
    except TypeError:
        pass


def _too_deep():
    parser = tagwire.ParserCreate()
    parser.ElementDeclHandler = lambda element, model: None
    old_limit = sys.getrecursionlimit()
    sys.setrecursionlimit(_stack_depth() + 60)
    try:
        parser.Parse(DEEP_DOC, True)
    except RecursionError:
        pass
    finally:
        sys.setrecursionlimit(old_limit)


DEEP_DOC = declaration(_deep(120))


@pytest.mark.parametrize(
    "scenario",
    [_delivered, _handler_raises, _exception_pending, _too_deep],
    ids=["delivered", "handler-raises", "exception-pending", "too-deep"],
)
def test_model_is_given_back(scenario):
    assert _growth(scenario) < LEAK_PER_RUN


def test_the_leak_check_sees_expat_memory():
    # A partial token stays in Expat's own input buffer until more input comes.
    parser = tagwire.ParserCreate()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        parser.Parse(b"<doc a='" + b"x" * 2**20, False)
        held = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert held >= 2**20

    kept = []

    def leaky():
        _delivered()
        kept.append(bytes(LEAK_PER_RUN))

    assert _growth(leaky) >= LEAK_PER_RUN
