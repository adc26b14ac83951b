"""Single-byte encodings that Expat lacks, decoded through the interpreter's codecs, and the
encodings that are refused."""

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


@pytest.mark.parametrize(
    "encoding",
    [
        "shift_jis", "euc_jp", "gb2312", "big5", "utf-32",
        # Codecs in which every byte still gives one character under "replace".
        "utf8", "utf_8", "utf-8-sig", "iso2022_jp", "hz", "raw_unicode_escape",
    ],
)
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
