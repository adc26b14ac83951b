"""Encodings that Expat lacks, decoded through the interpreter's codecs (one-byte codecs,
UTF-8 under other names, and the ASCII of stateful codecs), and the encodings that are refused."""

import codecs

import pytest

import tagwire
from conftest import Recorder, SmallReads

XML_ERROR_INVALID_TOKEN = 4
XML_ERROR_UNKNOWN_ENCODING = 18

MULTI_BYTE = "multi-byte encodings are not supported"


def _whole(p, doc):
    p.Parse(doc, True)


def _bytes(p, doc):
    for i in range(len(doc)):
        p.Parse(doc[i : i + 1])
    p.Parse(b"", True)


def _file(p, doc):
    p.ParseFile(SmallReads(doc, 5))


# Documents here are not UTF-8, so the str feeding mode of conftest does not apply.
BYTE_FEEDS = {"whole": _whole, "bytes": _bytes, "file": _file}


@pytest.fixture(params=sorted(BYTE_FEEDS))
def feed_bytes(request):
    return BYTE_FEEDS[request.param]


def decodable(encoding, byte_values):
    """The bytes among `byte_values` that `encoding` defines."""
    out = bytearray()
    for b in byte_values:
        try:
            bytes([b]).decode(encoding)
        except UnicodeDecodeError:
            continue
        out.append(b)
    return bytes(out)


def parse(doc, feed=_whole, encoding=None):
    p = tagwire.ParserCreate(encoding)
    rec = Recorder(p, ["StartElementHandler", "CharacterDataHandler", "EndElementHandler"])
    feed(p, doc)
    return rec.merged()


@pytest.mark.parametrize(
    "declared, codec, names",
    [
        ("windows-1252", "cp1252", False),
        ("cp1252", "cp1252", False),
        ("iso-8859-5", "iso8859_5", True),  # Cyrillic
        ("ISO-8859-7", "iso8859_7", True),  # Greek
        ("koi8-r", "koi8_r", True),
        ("latin1", "latin_1", True),  # Expat knows ISO-8859-1 only by that name
    ],
)
def test_single_byte_code_pages(feed_bytes, declared, codec, names):
    text = decodable(codec, range(0x80, 0x100))
    # Text with every upper byte the code page defines, bar those that XML does not allow.
    text = bytes(b for b in text if bytes([b]).decode(codec).isprintable() or b == 0xA0)
    # Names too, where the code page has letters up there.
    letters = bytes(b for b in text if b >= 0xC0 and bytes([b]).decode(codec).isalpha())[:6]
    letters = letters if names else b"r"
    doc = (
        f'<?xml version="1.0" encoding="{declared}"?>'.encode("ascii")
        + b"<" + letters + b' a="' + text[:10] + b'">' + text + b"</" + letters + b">"
    )
    name = letters.decode(codec)
    assert parse(doc, feed_bytes) == [
        ("StartElement", (name, {"a": text[:10].decode(codec)})),
        ("CharacterData", (text.decode(codec),)),
        ("EndElement", (name,)),
    ]


def test_maps_are_the_same_every_time():
    doc = b'<?xml version="1.0" encoding="cp1252"?><r>\x80\x93\xe9\xff</r>'
    first = parse(doc)
    assert first[1] == ("CharacterData", ("\u20ac\u201c\u00e9\u00ff",))
    for _ in range(3):
        assert parse(doc) == first


def test_encoding_given_to_parsercreate():
    events = parse(b"<r>\xe9\xf0</r>", encoding="iso8859-5")
    assert events[1] == ("CharacterData", (b"\xe9\xf0".decode("iso8859_5"),))


@pytest.mark.parametrize(
    "encoding, byte",
    [("cp1252", 0x81), ("cp1252", 0x9D), ("iso-8859-7", 0xD2), ("iso-8859-7", 0xFF)],
)
def test_undefined_byte_is_rejected_by_expat(encoding, byte):
    with pytest.raises(UnicodeDecodeError):
        bytes([byte]).decode(encoding)
    doc = f'<?xml version="1.0" encoding="{encoding}"?>\n<r>ok'.encode("ascii") + bytes([byte]) + b"</r>"
    p = tagwire.ParserCreate()
    with pytest.raises(tagwire.ExpatError) as ei:
        p.Parse(doc, True)
    assert (ei.value.code, ei.value.lineno, ei.value.offset) == (XML_ERROR_INVALID_TOKEN, 2, 5)


@pytest.mark.parametrize("where", ["declared", "ParserCreate"])
def test_unknown_codec_raises_lookup_error(where):
    name = "x-tagwire-no-such-codec"
    if where == "declared":
        p = tagwire.ParserCreate()
        doc = f'<?xml version="1.0" encoding="{name}"?><r/>'.encode("ascii")
    else:
        p = tagwire.ParserCreate(name)  # accepted: Expat asks only when parsing starts
        doc = b"<r/>"
    with pytest.raises(LookupError) as ei:
        p.Parse(doc, True)
    assert not isinstance(ei.value, tagwire.ExpatError)
    assert name in str(ei.value)


@pytest.mark.parametrize("encoding", ["shift_jis", "euc_jp", "gb2312", "big5", "utf-32", "utf-7"])
@pytest.mark.parametrize("where", ["declared", "ParserCreate"])
def test_multi_byte_codecs_are_refused(encoding, where):
    if where == "declared":
        p = tagwire.ParserCreate()
        doc = f'<?xml version="1.0" encoding="{encoding}"?><r>ok</r>'.encode("ascii")
    else:
        p = tagwire.ParserCreate(encoding)
        doc = b"<r>ok</r>"
    rec = Recorder(p, ["StartElementHandler"])
    with pytest.raises(ValueError, match=f"^{MULTI_BYTE}$"):
        p.Parse(doc, True)
    assert rec.calls == []


# Codecs that pass the 256-character test without being one byte per character: UTF-8 under
# other names, which Expat gets as UTF-8, and stateful or escaping codecs, whose escape bytes
# are refused where they occur. (declared encoding, text, index of the byte Expat rejects or
# None); accepted text must decode as the codec decodes it.
CODEC_TEXTS = [
    ("utf8", "café €→ ÿ\u0800\uffef".encode(), None),
    ("utf_8", "naïve".encode(), None),
    ("U8", "μέτρο".encode(), None),
    ("UTF", "東京".encode(), None),
    ("utf-8-sig", "Straße \ufeff".encode(), None),
    ("utf8", b"ok \xf0\x9d\x94\x98", 3),  # beyond the BMP
    ("utf8", b"ok \xc3<", 3),  # lead byte without its continuation
    ("utf8", b"ok \x80", 3),  # continuation without a lead
    ("utf8", b"ok \xc0\xaf", 3),  # overlong
    ("utf8", b"ok \xe0\x80\xaf", 3),  # overlong
    ("utf8", b"ok \xed\xa0\x80", 3),  # surrogate
    ("utf8", b"ok \xf5\x80\x80\x80", 3),  # beyond U+10FFFF
    ("iso2022_jp", b"plain ASCII", None),
    ("iso2022-jp", b"plain ASCII", None),
    ("iso2022_jp", b"ok \x1b$B\x30\x21\x1b(B", 3),  # escape into JIS X 0208
    ("hz", b"plain ASCII", None),
    ("hz", b"ok ~~", 3),  # '~' escapes the next byte
    ("raw_unicode_escape", b"caf\xe9 \xff", None),
    ("raw_unicode_escape", b"ok \\u00e9", 3),
]


@pytest.mark.parametrize(
    "encoding, text, bad", CODEC_TEXTS, ids=[f"{e}-{i}" for i, (e, _, _) in enumerate(CODEC_TEXTS)]
)
def test_codecs_beyond_one_byte(feed_bytes, encoding, text, bad):
    head = f'<?xml version="1.0" encoding="{encoding}"?>\n<r a="'.encode("ascii")
    doc = head + text + b'">' + text + b"</r>"
    if bad is None:
        expected = codecs.decode(text, encoding)
        assert parse(doc, feed_bytes) == [
            ("StartElement", ("r", {"a": expected})),
            ("CharacterData", (expected,)),
            ("EndElement", ("r",)),
        ]
        return
    p = tagwire.ParserCreate()
    rec = Recorder(p, ["StartElementHandler"])
    with pytest.raises(tagwire.ExpatError) as ei:
        feed_bytes(p, doc)
    column = len(head) - head.rindex(b"\n") - 1 + bad
    assert (ei.value.code, ei.value.lineno, ei.value.offset) == (XML_ERROR_INVALID_TOKEN, 2, column)
    assert rec.calls == []


def test_utf8_names_and_encoding_given_to_parsercreate():
    doc = "<ré ü='€'>東京</ré>".encode()
    assert parse(doc, encoding="utf8") == [
        ("StartElement", ("ré", {"ü": "€"})),
        ("CharacterData", ("東京",)),
        ("EndElement", ("ré",)),
    ]


BOM = codecs.BOM_UTF8


@pytest.mark.parametrize(
    "doc, encoding, expected",
    [
        # Expat skips a UTF-8 byte order mark before it reads the declaration.
        (BOM + '<?xml version="1.0" encoding="utf-8-sig"?><r>é</r>'.encode(), None, "é"),
        ('<?xml version="1.0" encoding="utf-8-sig"?><r>é</r>'.encode(), None, "é"),
        ("<r>é</r>".encode(), "utf-8-sig", "é"),
        # Told the encoding up front, Expat takes the mark as the document's first character,
        # which cannot start a document.
        (BOM + "<r>é</r>".encode(), "utf-8-sig", XML_ERROR_INVALID_TOKEN),
    ],
    ids=["declared-bom", "declared", "forced", "forced-bom"],
)
def test_utf8_sig_byte_order_mark(doc, encoding, expected):
    if isinstance(expected, str):
        assert parse(doc, encoding=encoding)[1] == ("CharacterData", (expected,))
        return
    with pytest.raises(tagwire.ExpatError) as ei:
        parse(doc, encoding=encoding)
    assert (ei.value.code, ei.value.lineno, ei.value.offset) == (expected, 1, 0)


# ---------------------------------------------------------------------------------------------
# Codecs of our own: one whose decoding fails, one with a character beyond the BMP


class _Raising(codecs.IncrementalDecoder):
    def decode(self, data, final=False):
        raise ZeroDivisionError("codec broke")


class _Astral(codecs.IncrementalDecoder):
    def decode(self, data, final=False):
        return _astral_decode(data)[0]


def _astral_decode(data, errors="strict"):
    data = bytes(data)
    return data.decode("latin-1").replace("\xa4", "\U0001f600"), len(data)


def _raising_decode(data, errors="strict"):
    raise ZeroDivisionError("codec broke")


def _plain_decode(data, errors="strict"):
    data = bytes(data)
    return data.decode("cp1252", errors), len(data)


_OWN_CODECS = {
    "x-tagwire-raising": (_raising_decode, _Raising),
    "x-tagwire-astral": (_astral_decode, _Astral),
    # No incremental decoder at all: checked byte by byte through its plain decoder.
    "x-tagwire-plain": (_plain_decode, None),
}


def _search(name):
    found = _OWN_CODECS.get(name.replace("_", "-"))
    if found is None:
        return None
    decode, incremental = found
    return codecs.CodecInfo(
        name=name, encode=codecs.latin_1_encode, decode=decode, incrementaldecoder=incremental
    )


codecs.register(_search)


def test_codec_without_incremental_decoder():
    rec_parser = tagwire.ParserCreate()
    rec = Recorder(rec_parser, ["CharacterDataHandler"])
    rec_parser.Parse(b'<?xml version="1.0" encoding="x-tagwire-plain"?><r>\x80\xe9</r>', True)
    assert rec.merged() == [("CharacterData", ("\u20ac\xe9",))]
    with pytest.raises(tagwire.ExpatError):  # 0x81 is undefined in cp1252
        tagwire.ParserCreate().Parse(b'<?xml version="1.0" encoding="x-tagwire-plain"?><r>\x81</r>', True)


def test_codec_exception_propagates():
    doc = b'<?xml version="1.0" encoding="x-tagwire-raising"?><r/>'
    with pytest.raises(ZeroDivisionError, match="codec broke"):
        tagwire.ParserCreate().Parse(doc, True)


def test_code_point_beyond_the_bmp_is_refused_by_expat():
    # Expat takes single-byte maps only within the BMP. Every other entry of this map is
    # Latin-1, stored four bytes wide in the decoded string.
    doc = b'<?xml version="1.0" encoding="x-tagwire-astral"?><r>\xe9</r>'
    with pytest.raises(tagwire.ExpatError) as ei:
        tagwire.ParserCreate().Parse(doc, True)
    assert ei.value.code == XML_ERROR_UNKNOWN_ENCODING
