// tagwire_encoding.cpp: single-byte encodings that Expat lacks, described to Expat
// through the interpreter's codecs.
#include "tagwire_internal.h"

using tagwire::OwnedRef;
namespace compat = tagwire::compat;

namespace {

// Byte i holds the value i once filled; filled on first use, never changed after.
unsigned char byte_template[256];

constexpr Py_UCS4 replacement_character = 0xFFFD;

// Decodes one byte (incrementally, not final; or with a plain decoder) and checks that it gives exactly the
// character expected and leaves nothing pending: 1 if so, 0 if not, -1 on error.
int decodes_alone(PyObject *decode, PyObject *byte, PyObject *empty, bool incremental,
                  Py_UCS4 expected) noexcept {
    OwnedRef piece = OwnedRef::steal(
        incremental ? PyObject_CallFunctionObjArgs(decode, byte, Py_False, nullptr)
                    : PyObject_CallFunction(decode, "Os", byte, "replace"));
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

// True when every byte, decoded alone, gives exactly the character it gives inside the
// whole table and leaves nothing pending. That refuses UTF-8 under any name, and stateful
// or escape-based codecs, whose stray bytes the "replace" handler would otherwise turn into
// one character each. A codec without an incremental decoder is checked byte by byte with
// its plain decoder.
int is_single_byte_codec(const char *name, PyObject *table) noexcept {
    OwnedRef codecs = OwnedRef::steal(PyImport_ImportModule("codecs"));
    if (!codecs)
        return -1;
    OwnedRef info = OwnedRef::steal(PyObject_CallMethod(codecs.get(), "lookup", "s", name));
    if (!info)
        return -1;
    OwnedRef factory = OwnedRef::steal(PyObject_GetAttrString(info.get(), "incrementaldecoder"));
    if (!factory)
        return -1;
    const bool incremental = factory.get() != Py_None;
    OwnedRef decoder;
    OwnedRef decode;
    OwnedRef reset;
    if (incremental) {
        decoder = OwnedRef::steal(PyObject_CallFunction(factory.get(), "s", "replace"));
        if (!decoder)
            return -1;
        decode = OwnedRef::steal(PyObject_GetAttrString(decoder.get(), "decode"));
        reset = OwnedRef::steal(PyObject_GetAttrString(decoder.get(), "reset"));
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
        OwnedRef byte = OwnedRef::steal(
            PyBytes_FromStringAndSize(reinterpret_cast<const char *>(&byte_template[i]), 1));
        if (!byte)
            return -1;
        const int alone = decodes_alone(decode.get(), byte.get(), empty.get(), incremental,
                                        PyUnicode_READ_CHAR(table, i));
        if (alone <= 0)
            return alone;
        if (incremental) {
            OwnedRef done = OwnedRef::steal(PyObject_CallNoArgs(reset.get()));
            if (!done)
                return -1;
        }
    }
    return 1;
}

}  // namespace

int XMLCALL PyUnknownEncodingHandler(void *, const XML_Char *name, XML_Encoding *info) noexcept {
    if (PyErr_Occurred())
        return XML_STATUS_ERROR;
    if (byte_template[1] == 0) {
        for (int i = 0; i < 256; i++)
            byte_template[i] = static_cast<unsigned char>(i);
    }
    OwnedRef table = OwnedRef::steal(
        PyUnicode_Decode(reinterpret_cast<const char *>(byte_template), 256, name, "replace"));
    if (!table || compat::unicode_ready(table.get()) < 0)
        return XML_STATUS_ERROR;
    int single = PyUnicode_GET_LENGTH(table.get()) == 256;
    if (single)
        single = is_single_byte_codec(name, table.get());
    if (single < 0)
        return XML_STATUS_ERROR;
    if (!single) {
        PyErr_SetString(PyExc_ValueError, "multi-byte encodings are not supported");
        return XML_STATUS_ERROR;
    }
    for (int i = 0; i < 256; i++) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(table.get(), i);
        info->map[i] = c == replacement_character ? -1 : static_cast<int>(c);
    }
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}
