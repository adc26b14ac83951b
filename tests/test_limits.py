"""Expat's attack protection, set per parser: the limit on entity expansion and the allocation
tracker's limit, their arguments, their refusal on sub-parsers and what a breach raises."""

import io

import pytest

import tagwire
from conftest import PROTECTION_METHODS, billion_laughs, expat_has
from tagwire import errors

BLA_FACTOR, BLA_THRESHOLD, AT_FACTOR, AT_THRESHOLD = PROTECTION_METHODS

# Each method and how its error messages name the limit.
LIMITS = {
    BLA_FACTOR: "billion laughs amplification factor",
    BLA_THRESHOLD: "billion laughs activation threshold",
    AT_FACTOR: "allocation tracker amplification factor",
    AT_THRESHOLD: "allocation tracker activation threshold",
}
FACTORS = [BLA_FACTOR, AT_FACTOR]
THRESHOLDS = [BLA_THRESHOLD, AT_THRESHOLD]


def needs(*names):
    missing = [name for name in names if not hasattr(tagwire.XMLParserType, name)]
    return pytest.mark.skipif(bool(missing), reason=f"the linked Expat lacks {missing}")


def method(name):
    """A parameter for one method, skipped where the linked Expat lacks it."""
    return pytest.param(name, marks=needs(name), id=name)


BREACH = "XML_ERROR_AMPLIFICATION_LIMIT_BREACH"
NO_MEMORY = "XML_ERROR_NO_MEMORY"

BILLION_LAUGHS = billion_laughs()
# Ten references to a hundred bytes: about seven times the document's size once expanded.
MODERATE = b'<!DOCTYPE d [<!ENTITY e "' + b"x" * 100 + b'">]><d>' + b"&e;" * 10 + b"</d>"
PLAIN = b"<d>text, <e a='1'/> and no entities</d>"
# Each declaration makes Expat build an element type and an attribute definition, several
# times the declaration's bytes; the same bytes of text cost next to nothing.
DECLARATIONS = (
    b"<!DOCTYPE d ["
    + b"".join(b"<!ATTLIST e%d a CDATA ''>" % i for i in range(2000))
    + b"]><d/>"
)
LONG_TEXT = b"<d>" + b"x" * len(DECLARATIONS) + b"</d>"

TIGHT = {BLA_FACTOR: 2.0, BLA_THRESHOLD: 0}
TIGHT_ALLOCATION = {AT_FACTOR: 2.0, AT_THRESHOLD: 2**16}

# (document, settings, the error it ends with or None)
CASES = {
    "billion-laughs-defaults": (BILLION_LAUGHS, {}, BREACH),
    "billion-laughs-tight": (BILLION_LAUGHS, TIGHT, BREACH),
    "moderate-defaults": (MODERATE, {}, None),
    "moderate-tight-factor": (MODERATE, TIGHT, BREACH),
    "moderate-looser-factor": (MODERATE, {BLA_FACTOR: 20, BLA_THRESHOLD: 0}, None),
    "moderate-no-factor": (MODERATE, {BLA_FACTOR: float("inf"), BLA_THRESHOLD: 0}, None),
    "moderate-under-threshold": (MODERATE, {BLA_FACTOR: 1.0, BLA_THRESHOLD: 10**6}, None),
    "plain-tightest": (PLAIN, {BLA_FACTOR: 1.0, BLA_THRESHOLD: 0}, None),
    "declarations-defaults": (DECLARATIONS, {}, None),
    "declarations-tight-allocation": (DECLARATIONS, TIGHT_ALLOCATION, NO_MEMORY),
    "long-text-tight-allocation": (LONG_TEXT, TIGHT_ALLOCATION, None),
    "declarations-under-threshold": (DECLARATIONS, {AT_FACTOR: 1.0, AT_THRESHOLD: 2**24}, None),
}


def limited_parser(settings):
    p = tagwire.ParserCreate()
    for name, value in settings.items():
        assert getattr(p, name)(value) is None
    return p


def assert_breach(p, info, error):
    e = info.value
    assert e.code == errors.codes[getattr(errors, error)]
    assert str(e) == f"{tagwire.ErrorString(e.code)}: line {e.lineno}, column {e.offset}"
    # Expat has stopped but the parser answers queries.
    assert p.ErrorCode == e.code
    assert (p.ErrorLineNumber, p.ErrorColumnNumber) == (e.lineno, e.offset)
    assert p.CurrentByteIndex >= 0 and p.GetBase() is None


@pytest.mark.parametrize(
    "doc, settings, error",
    [pytest.param(*case, marks=needs(*case[1]), id=name) for name, case in CASES.items()],
)
def test_documents_under_limits(doc, settings, error, feed):
    p = limited_parser(settings)
    if error is None:
        feed(p, doc)
        return
    with pytest.raises(tagwire.ExpatError) as info:
        feed(p, doc)
    assert_breach(p, info, error)


@pytest.mark.parametrize("name", LIMITS)
def test_methods_exist_where_expat_has_them(name):
    assert hasattr(tagwire.XMLParserType, name) == expat_has("XML_" + name)
    if name in (BLA_FACTOR, BLA_THRESHOLD) and tagwire.version_info >= (2, 4, 0):
        assert hasattr(tagwire.XMLParserType, name)


@needs(*TIGHT)
def test_limit_set_between_parse_calls_applies_from_then_on():
    p = tagwire.ParserCreate()
    split = MODERATE.index(b"<d>")
    assert p.Parse(MODERATE[:split]) == 1
    for name, value in TIGHT.items():
        getattr(p, name)(value)
    with pytest.raises(tagwire.ExpatError) as info:
        p.Parse(MODERATE[split:], True)
    assert_breach(p, info, BREACH)


@needs(*TIGHT)
def test_sub_parsers_share_the_limits_of_their_creator():
    doc = b'<!DOCTYPE d [<!ENTITY e "' + b"x" * 100 + b'"><!ENTITY ext SYSTEM "ext">]><d>&ext;</d>'
    for settings, error in [({}, None), (TIGHT, BREACH)]:
        p = limited_parser(settings)
        subs = []

        def external(context, base, system_id, public_id):
            subs.append(p.ExternalEntityParserCreate(context))
            subs[-1].Parse(b"&e;" * 10, True)
            return 1

        p.ExternalEntityRefHandler = external
        if error is None:
            assert p.Parse(doc, True) == 1
            continue
        with pytest.raises(tagwire.ExpatError) as info:
            p.Parse(doc, True)
        assert_breach(subs[-1], info, error)


# ---------------------------------------------------------------------------------------------
# Arguments


class Real:
    def __float__(self):
        return 3.0


class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize("value", [1, True, 1.0, 2.5, 1e300, float("inf"), Real()],
                         ids=["int", "bool", "one", "float", "huge", "inf", "__float__"])
@pytest.mark.parametrize("name", [method(name) for name in FACTORS])
def test_factor_accepted(name, value):
    assert getattr(tagwire.ParserCreate(), name)(value) is None


@pytest.mark.parametrize("value", [0, True, 2**64 - 1, Index()],
                         ids=["zero", "bool", "largest", "__index__"])
@pytest.mark.parametrize("name", [method(name) for name in THRESHOLDS])
def test_threshold_accepted(name, value):
    assert getattr(tagwire.ParserCreate(), name)(value) is None


# (value, exception, message with {} for the limit's name, or None for the interpreter's own)
FACTOR_REFUSALS = {
    "below-one": (0.5, ValueError, "{} must be at least 1.0, not 0.5"),
    "rounds-to-one": (0.9999999999, ValueError, "{} must be at least 1.0, not 0.9999999999"),
    "zero": (0, ValueError, "{} must be at least 1.0, not 0"),
    "nan": (float("nan"), ValueError, "{} must be at least 1.0, not nan"),
    "minus-inf": (float("-inf"), ValueError, "{} must be at least 1.0, not -inf"),
    "huge-int": (10**400, OverflowError, None),
    "str": ("2", TypeError, None),
    "none": (None, TypeError, None),
}
THRESHOLD_REFUSALS = {
    "float": (1.0, TypeError, "integer argument expected, got float"),
    "negative": (-1, ValueError, "{} must be non-negative, not -1"),
    "very-negative": (-(2**70), ValueError, "{} must be non-negative, not -1180591620717411303424"),
    "too-large": (2**64, OverflowError,
                  "{} must be at most 18446744073709551615, not 18446744073709551616"),
    "str": ("1", TypeError, None),
}
REFUSALS = [
    pytest.param(name, *refusal, marks=needs(name), id=f"{name}-{case}")
    for names, table in [(FACTORS, FACTOR_REFUSALS), (THRESHOLDS, THRESHOLD_REFUSALS)]
    for name in names
    for case, refusal in table.items()
]


@pytest.mark.parametrize("name, value, exc, message", REFUSALS)
def test_refused_values_change_nothing(name, value, exc, message):
    # Settings under which MODERATE parses, but would not if the refused value reached Expat
    # anyway (a factor rounded to 1.0, a threshold wrapped to 0).
    p = limited_parser({BLA_FACTOR: 20.0, BLA_THRESHOLD: 0} if name in FACTORS
                       else {BLA_FACTOR: 2.0, BLA_THRESHOLD: 10**6})
    with pytest.raises(exc) as info:
        getattr(p, name)(value)
    if message is not None:
        assert str(info.value) == message.format(LIMITS[name])
    assert p.Parse(MODERATE, True) == 1


@pytest.mark.parametrize("args", [(), (2, 2)], ids=["none", "two"])
@pytest.mark.parametrize("name", [method(name) for name in LIMITS])
def test_argument_count(name, args):
    with pytest.raises(TypeError, match=r"takes exactly one argument"):
        getattr(tagwire.ParserCreate(), name)(*args)


@pytest.mark.parametrize("depth", [1, 2])
@pytest.mark.parametrize("name", [method(name) for name in LIMITS])
def test_sub_parser_refuses(name, depth):
    p = tagwire.ParserCreate()
    for _ in range(depth):
        p = p.ExternalEntityParserCreate(None)
    with pytest.raises(RuntimeError) as info:
        getattr(p, name)(2)
    assert str(info.value) == (
        f"the {LIMITS[name]} of a sub-parser belongs to the parser it was created from, "
        "whose limits its sub-parsers share"
    )


# ---------------------------------------------------------------------------------------------
# The same settings as keyword arguments of the event streams

KEYWORDS = {
    BLA_FACTOR: "billion_laughs_maximum_amplification",
    BLA_THRESHOLD: "billion_laughs_activation_threshold",
    AT_FACTOR: "alloc_tracker_maximum_amplification",
    AT_THRESHOLD: "alloc_tracker_activation_threshold",
}


def pull(entry, doc, **keywords):
    if entry == "iterparse":
        return list(tagwire.iterparse(io.BytesIO(doc), chunk_size=7, **keywords))
    p = tagwire.EventParser(**keywords)
    p.feed(doc)
    p.close()
    return list(p.read_events())


ENTRIES = ["EventParser", "iterparse"]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize(
    "doc, settings, error",
    [pytest.param(*case, marks=needs(*case[1]), id=name) for name, case in CASES.items()],
)
def test_event_streams_under_limits(doc, settings, error, entry):
    # Every keyword given; None is Expat's default.
    keywords = {KEYWORDS[name]: settings.get(name) for name in LIMITS}
    if error is None:
        assert pull(entry, doc, **keywords)
        return
    p = limited_parser(settings)
    with pytest.raises(tagwire.ExpatError) as parsed:
        p.Parse(doc, True)
    with pytest.raises(tagwire.ExpatError) as pulled:
        pull(entry, doc, **keywords)
    e = pulled.value
    assert e.code == errors.codes[getattr(errors, error)]
    assert (e.code, e.lineno, e.offset, str(e)) == (
        parsed.value.code, parsed.value.lineno, parsed.value.offset, str(parsed.value))


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("name, value, exc, message",
                         [case for case in REFUSALS if case.values[1] is not None])
def test_event_streams_refuse_values_as_the_methods_do(entry, name, value, exc, message):
    lead = () if entry == "EventParser" else (io.BytesIO(MODERATE),)
    with pytest.raises(exc) as info:
        getattr(tagwire, entry)(*lead, **{KEYWORDS[name]: value})
    if exc is TypeError:
        # One call takes four limits: the message names the argument.
        must = "an int" if name in THRESHOLDS else "a real number"
        assert str(info.value) == (
            f"{entry}() argument '{KEYWORDS[name]}' must be {must}, not {type(value).__name__}")
    elif message is not None:
        assert str(info.value) == message.format(LIMITS[name])


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize(
    "name",
    [pytest.param(name, id=name, marks=pytest.mark.skipif(
        hasattr(tagwire.XMLParserType, name), reason="the linked Expat has it"))
     for name in LIMITS],
)
def test_event_streams_without_the_setting(entry, name):
    # Accepted as None, refused as a value, as the method would be if it existed.
    assert pull(entry, PLAIN, **{KEYWORDS[name]: None})
    with pytest.raises(NotImplementedError, match=f"^the linked Expat has no {LIMITS[name]}$"):
        pull(entry, PLAIN, **{KEYWORDS[name]: 2})
