// tagwire_encoding.cpp: single-byte encodings that Expat lacks, described to Expat
// through the interpreter's codecs.
#include "tagwire_internal.h"

using tagwire::OwnedRef;
namespace compat = tagwire::compat;

namespace {

// Byte i holds the value i once filled; filled on first use, never changed after.
unsigned char byte_template[256];

constexpr Py_UCS4 replacement_character = 0xFFFD;

// True when every byte, decoded alone by a fresh incremental decoder, gives exactly the
// character it gives inside the whole table and leaves nothing pending. That refuses
// UTF-8 under any name, and stateful or escape-based codecs, whose stray bytes the
// "replace" handler would otherwise turn into one character each.
int is_single_byte_codec(const char *name, PyObject *table) noexcept {
    OwnedRef decoder = OwnedRef::steal(PyCodec_IncrementalDecoder(name, "replace"));
    if (!decoder)
        return -1;
    OwnedRef decode = OwnedRef::steal(PyObject_GetAttrString(decoder.get(), "decode"));
    OwnedRef reset = OwnedRef::steal(PyObject_GetAttrString(decoder.get(), "reset"));
    if (!decode || !reset)
        return -1;
    OwnedRef empty = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty)
        return -1;
    for (int i = 0; i < 256; i++) {
        OwnedRef byte = OwnedRef::steal(
            PyBytes_FromStringAndSize(reinterpret_cast<const char *>(&byte_template[i]), 1));
        if (!byte)
            return -1;
        OwnedRef piece =
            OwnedRef::steal(PyObject_CallFunctionObjArgs(decode.get(), byte.get(), Py_False, nullptr));
        if (!piece)
            return -1;
        OwnedRef rest =
            OwnedRef::steal(PyObject_CallFunctionObjArgs(decode.get(), empty.get(), Py_True, nullptr));
        if (!rest)
            return -1;
        if (!PyUnicode_Check(piece.get()) || !PyUnicode_Check(rest.get()) ||
            compat::unicode_ready(piece.get()) < 0 || compat::unicode_ready(rest.get()) < 0)
            return PyErr_Occurred() ? -1 : 0;
        if (PyUnicode_GET_LENGTH(piece.get()) != 1 || PyUnicode_GET_LENGTH(rest.get()) != 0 ||
            PyUnicode_READ_CHAR(piece.get(), 0) != PyUnicode_READ_CHAR(table, i))
            return 0;
        OwnedRef done = OwnedRef::steal(PyObject_CallNoArgs(reset.get()));
        if (!done)
            return -1;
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
