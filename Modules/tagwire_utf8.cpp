// tagwire_utf8.cpp: Expat's UTF-8 text into Python strings.
#include <cstdint>
#include <cstring>

#include "tagwire_internal.h"
#include "tagwire_words.h"

using tagwire::load4;
using tagwire::load8;

namespace {

constexpr uint64_t high_bits = 0x8080808080808080u;

// True when the len bytes at str are all ASCII; stops at the first word that is not. The
// last word overlaps the one before it rather than be read byte by byte.
bool is_ascii(const XML_Char *str, size_t len) noexcept {
    if (len >= 8) {
        size_t i = 0;
        for (; i + 8 < len; i += 8) {
            if ((load8(str + i) & high_bits) != 0)
                return false;
        }
        return (load8(str + len - 8) & high_bits) == 0;
    }
    if (len >= 4)
        return ((load4(str) | load4(str + len - 4)) & 0x80808080u) == 0;
    unsigned bits = 0;
    for (size_t i = 0; i < len; i++)
        bits |= static_cast<unsigned char>(str[i]);
    return (bits & 0x80) == 0;
}

// Names and attribute values are short: copied inline, where a call of memcpy would cost
// more than the copy.
void copy_text(unsigned char *dest, const XML_Char *str, size_t len) noexcept {
    if (len > 32) {
        std::memcpy(dest, str, len);
    } else if (len >= 8) {
        for (size_t i = 0; i + 8 < len; i += 8)
            std::memcpy(dest + i, str + i, 8);
        std::memcpy(dest + len - 8, str + len - 8, 8);
    } else if (len >= 4) {
        std::memcpy(dest, str, 4);
        std::memcpy(dest + len - 4, str + len - 4, 4);
    } else {
        for (size_t i = 0; i < len; i++)
            dest[i] = static_cast<unsigned char>(str[i]);
    }
}

// Strict UTF-8 decoding. ASCII, the common case, is copied straight into a new string;
// anything else goes to the interpreter's decoder, which reads the text once more but
// allocates only the string it returns.
PyObject *decode_utf8(const XML_Char *str, size_t len) noexcept {
    if (!is_ascii(str, len))
        return PyUnicode_DecodeUTF8(str, static_cast<Py_ssize_t>(len), "strict");
    PyObject *result = PyUnicode_New(static_cast<Py_ssize_t>(len), 127);
    if (result != nullptr)
        copy_text(PyUnicode_1BYTE_DATA(result), str, len);
    return result;
}

}  // namespace

PyObject *conv_sized_string_to_unicode(const XML_Char *str, int len) noexcept {
    if (str == nullptr)
        Py_RETURN_NONE;
    return decode_utf8(str, static_cast<size_t>(len));
}

PyObject *conv_text(const XML_Char *str, size_t len) noexcept { return decode_utf8(str, len); }

PyObject *conv_string_to_unicode(const XML_Char *str) noexcept {
    if (str == nullptr)
        Py_RETURN_NONE;
    return decode_utf8(str, std::strlen(str));
}
