// tagwire_encoding.cpp: encodings that Expat lacks, described to Expat through the
// interpreter's codecs: one-byte tables, and UTF-8 under other names.
#include "tagwire_internal.h"

using tagwire::OwnedRef;
namespace compat = tagwire::compat;

namespace {

// Byte i holds the value i: constant, so that threads meeting their first unknown encoding
// at once share nothing that is written.
struct ByteTemplate {
    unsigned char bytes[256];
};
constexpr ByteTemplate byte_template = [] {
    ByteTemplate t{};
    for (int i = 0; i < 256; i++)
        t.bytes[i] = static_cast<unsigned char>(i);
    return t;
}();

constexpr Py_UCS4 replacement_character = 0xFFFD;

// Decodes one byte (incrementally and not final, or with a plain decoder) and checks that it
// gives exactly the character expected and leaves nothing pending: 1 if so, 0 if not, -1 on
// error.
int decodes_alone(PyObject *decode, PyObject *byte, PyObject *empty, bool incremental,
                  Py_UCS4 expected) noexcept {
    OwnedRef piece = OwnedRef::steal(
        incremental ? PyObject_CallFunctionObjArgs(decode, byte, Py_False, nullptr)
                    : PyObject_CallFunctionObjArgs(decode, byte, names.replace, nullptr));
    if (!piece)
        return -1;
    // A plain decoder returns (text, consumed).
    PyObject *text = piece.get();
    if (!incremental && PyTuple_Check(text) && PyTuple_GET_SIZE(text) == 2)
        text = PyTuple_GET_ITEM(text, 0);
    if (!PyUnicode_Check(text) || compat::unicode_ready(text) < 0)
        return PyErr_Occurred() ? -1 : 0;
    if (PyUnicode_GET_LENGTH(text) != 1 || PyUnicode_READ_CHAR(text, 0) != expected)
        return 0;
    if (!incremental)
        return 1;
    // Whatever the decoder still holds comes out on the final call.
    OwnedRef rest =
        OwnedRef::steal(PyObject_CallFunctionObjArgs(decode, empty, Py_True, nullptr));
    if (!rest)
        return -1;
    return PyUnicode_Check(rest.get()) && PyUnicode_GET_LENGTH(rest.get()) == 0;
}

// The byte i maps to the table's character only where a fresh decoder, given that byte
// alone, gives exactly that character and keeps nothing pending: an escape or shift byte of
// a stateful codec, or a byte that needs company, maps to -1, so Expat rejects it where it
// occurs rather than deliver text the codec would decode differently. A codec without an
// incremental decoder is checked with its plain decoder. 0 when filled, -1 on error.
int fill_byte_map(const char *name, PyObject *info, PyObject *table, int *map) noexcept {
    OwnedRef factory = OwnedRef::steal(PyObject_GetAttr(info, names.incrementaldecoder));
    if (!factory)
        return -1;
    const bool incremental = factory.get() != Py_None;
    OwnedRef decoder;
    OwnedRef decode;
    OwnedRef reset;
    if (incremental) {
        decoder = OwnedRef::steal(PyObject_CallOneArg(factory.get(), names.replace));
        if (!decoder)
            return -1;
        decode = OwnedRef::steal(PyObject_GetAttr(decoder.get(), names.decode));
        reset = OwnedRef::steal(PyObject_GetAttr(decoder.get(), names.reset));
        if (!decode || !reset)
            return -1;
    } else {
        decode = OwnedRef::steal(PyCodec_Decoder(name));
        if (!decode)
            return -1;
    }
    OwnedRef empty = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty)
        return -1;
    for (int i = 0; i < 256; i++) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(table, i);
        map[i] = -1;
        if (c == replacement_character)
            continue;
        const auto *at = reinterpret_cast<const char *>(&byte_template.bytes[i]);
        OwnedRef byte = OwnedRef::steal(PyBytes_FromStringAndSize(at, 1));
        if (!byte)
            return -1;
        const int alone = decodes_alone(decode.get(), byte.get(), empty.get(), incremental, c);
        if (alone < 0)
            return -1;
        if (alone)
            map[i] = static_cast<int>(c);
        if (incremental) {
            OwnedRef done = OwnedRef::steal(PyObject_CallNoArgs(reset.get()));
            if (!done)
                return -1;
        }
    }
    return 0;
}

// The codec's CodecInfo, found as codecs.lookup finds it.
PyObject *lookup_codec(const char *name) noexcept {
    OwnedRef codecs = OwnedRef::steal(PyImport_Import(names.codecs));
    if (!codecs)
        return nullptr;
    OwnedRef encoding = OwnedRef::steal(PyUnicode_FromString(name));
    if (!encoding)
        return nullptr;
    return PyObject_CallMethodOneArg(codecs.get(), names.lookup, encoding.get());
}

// Whether the codec is UTF-8 under another name ("utf8", "U8", "utf-8-sig", ...), judged by
// its canonical name; false with the error set when that cannot be read.
bool is_utf8_codec(PyObject *info, int *is_utf8) noexcept {
    OwnedRef canonical = OwnedRef::steal(PyObject_GetAttr(info, names.name));
    if (!canonical)
        return false;
    *is_utf8 = 0;
    if (PyUnicode_Check(canonical.get())) {
        *is_utf8 = PyUnicode_CompareWithASCIIString(canonical.get(), "utf-8") == 0 ||
                   PyUnicode_CompareWithASCIIString(canonical.get(), "utf-8-sig") == 0;
    }
    return true;
}

// UTF-8 as Expat's multi-byte map: ASCII bytes map to themselves, lead bytes to the negated
// length of their sequence, which convert_utf8 decodes. A stray continuation byte, C0, C1
// and F5 to FF are malformed wherever they occur.
void fill_utf8_map(int *map) noexcept {
    for (int i = 0; i < 256; i++) {
        if (i < 0x80)
            map[i] = i;
        else if (i >= 0xC2 && i <= 0xDF)
            map[i] = -2;
        else if (i >= 0xE0 && i <= 0xEF)
            map[i] = -3;
        else if (i >= 0xF0 && i <= 0xF4)
            map[i] = -4;
        else
            map[i] = -1;
    }
}

// One sequence whose lead byte the map marks -2, -3 or -4; Expat guarantees that many bytes.
// -1 for a malformed sequence (bad continuation, overlong form, surrogate) and for a
// character beyond the BMP, which this interface cannot carry: Expat reports either as an
// invalid token.
int XMLCALL convert_utf8(void *, const char *s) noexcept {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    const auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (p[0] < 0xE0)
        return continuation(p[1]) ? ((p[0] & 0x1F) << 6) | (p[1] & 0x3F) : -1;
    if (p[0] < 0xF0) {
        if (!continuation(p[1]) || !continuation(p[2]))
            return -1;
        const int c = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        return c < 0x800 || (c >= 0xD800 && c <= 0xDFFF) ? -1 : c;
    }
    return -1;
}

}  // namespace

int XMLCALL PyUnknownEncodingHandler(void *, const XML_Char *name, XML_Encoding *info) noexcept {
    if (PyErr_Occurred())
        return XML_STATUS_ERROR;
    const auto *bytes = reinterpret_cast<const char *>(byte_template.bytes);
    OwnedRef table = OwnedRef::steal(PyUnicode_Decode(bytes, 256, name, "replace"));
    if (!table || compat::unicode_ready(table.get()) < 0)
        return XML_STATUS_ERROR;
    if (PyUnicode_GET_LENGTH(table.get()) != 256) {
        PyErr_SetString(PyExc_ValueError, "multi-byte encodings are not supported");
        return XML_STATUS_ERROR;
    }
    OwnedRef codec = OwnedRef::steal(lookup_codec(name));
    int is_utf8;
    if (!codec || !is_utf8_codec(codec.get(), &is_utf8))
        return XML_STATUS_ERROR;
    if (is_utf8) {
        fill_utf8_map(info->map);
        info->convert = convert_utf8;
    } else {
        if (fill_byte_map(name, codec.get(), table.get(), info->map) < 0)
            return XML_STATUS_ERROR;
        info->convert = nullptr;
    }
    info->data = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}
