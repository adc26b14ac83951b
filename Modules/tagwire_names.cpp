// tagwire_names.cpp: the strings the module hands the interpreter on every use, interned
// once at module start.
#include <cstddef>

#include "tagwire_internal.h"

// Pairs each field of one shared struct with its text, so a single loop can fill them all with
// interned strings. ParseFile, for one, passes names.read straight to an attribute lookup, so
// intern_names must have succeeded first.
InternedNames names;

namespace {

constexpr struct {
    PyObject *InternedNames::*field;
    const char *text;
} name_table[] = {
    {&InternedNames::close, "close"},
    {&InternedNames::code, "code"},
    {&InternedNames::codecs, "codecs"},
    {&InternedNames::decode, "decode"},
    {&InternedNames::incrementaldecoder, "incrementaldecoder"},
    {&InternedNames::io, "io"},
    {&InternedNames::items, "items"},
    {&InternedNames::keys, "keys"},
    {&InternedNames::lineno, "lineno"},
    {&InternedNames::lookup, "lookup"},
    {&InternedNames::name, "name"},
    {&InternedNames::offset, "offset"},
    {&InternedNames::open, "open"},
    {&InternedNames::rb, "rb"},
    {&InternedNames::read, "read"},
    {&InternedNames::refused, "refused"},
    {&InternedNames::replace, "replace"},
    {&InternedNames::reset, "reset"},
    {&InternedNames::values, "values"},
};
// Compares sizes, so it relies on InternedNames holding nothing but object pointers: 19 rows of
// 8-byte pointers need a 152-byte struct.
static_assert(sizeof(name_table) / sizeof(name_table[0]) * sizeof(PyObject *) ==
                  sizeof(InternedNames),
              "every field of InternedNames has its row in name_table");

}  // namespace

// Filled slots are skipped, so a repeated call takes no second reference, and one after a failure
// resumes at the first null slot. On false the Python error is set and earlier slots keep their
// strings.
bool intern_names() noexcept {
    for (const auto &row : name_table) {
        PyObject *&slot = names.*row.field;
        if (slot == nullptr && (slot = PyUnicode_InternFromString(row.text)) == nullptr)
            return false;
    }
    return true;
}
