// tagwire_text_buffer.cpp: TextBuffer, the character data collected between deliveries.
#include <cassert>
#include <cstring>

#include "tagwire_internal.h"

// Collects character data in one PyMem block: allocate replaces the block, make_room grows it by
// doubling, and append only copies, so room must be secured before it.
bool TextBuffer::allocate(Py_ssize_t n) noexcept {
    release();
    data = static_cast<XML_Char *>(PyMem_Malloc(static_cast<size_t>(n)));
    if (data == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    size = n;
    return true;
}

bool TextBuffer::make_room(Py_ssize_t len) noexcept {
    if (fits(len))
        return true;
    Py_ssize_t n = size < 256 ? 256 : size;
    // With size 256, used 200 and len 100, only 56 bytes are left, so n doubles once to 512.
    while (n - used < len) {
        if (n > PY_SSIZE_T_MAX / 2) {
            PyErr_NoMemory();
            return false;
        }
        n *= 2;
    }
    // A failed realloc leaves the old block intact, so data and size change only after success.
    auto *grown = static_cast<XML_Char *>(PyMem_Realloc(data, static_cast<size_t>(n)));
    if (grown == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    data = grown;
    size = n;
    return true;
}

void TextBuffer::append(const XML_Char *text, int len) noexcept {
    // With NDEBUG defined this check vanishes and the copy is unbounded.
    assert(fits(len));
    std::memcpy(data + used, text, static_cast<size_t>(len));
    used += len;
}
