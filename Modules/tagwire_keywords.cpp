// tagwire_keywords.cpp: unpacking the streams' arguments over the keyword table, and
// the keywords that carry Expat's protection limits.
#include "tagwire_keywords.h"

namespace compat = tagwire::compat;

namespace tagwire {

bool unpack(const char *fname, PyObject *args, PyObject *kwargs, const Kw *positional,
            Py_ssize_t max_positional, unsigned front_end, Arguments &values) noexcept {
    for (PyObject *&v : values)
        v = nullptr;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!compat::check_positional(fname, nargs, 0, max_positional))
        return false;
    for (Py_ssize_t i = 0; i < nargs; i++)
        arg(values, positional[i]) = PyTuple_GET_ITEM(args, i);
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (kwargs != nullptr && PyDict_Next(kwargs, &pos, &key, &value)) {
        int row = 0;
        for (; row < keyword_count; row++) {
            if ((keywords[row].fronts & front_end) != 0 && PyUnicode_Check(key) &&
                PyUnicode_CompareWithASCIIString(key, keywords[row].name) == 0)
                break;
        }
        if (row == keyword_count) {
            PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for %s()", key,
                         fname);
            return false;
        }
        if (values[row] != nullptr) {
            // Given before by position, or by a second key that spells the same name (a str
            // subclass with a hash of its own is a distinct dictionary key).
            Py_ssize_t at = 0;
            while (at < nargs && positional[at] != static_cast<Kw>(row))
                at++;
            if (at < nargs)
                PyErr_Format(PyExc_TypeError,
                             "argument for %s() given by name ('%s') and position (%zd)", fname,
                             keywords[row].name, at + 1);
            else
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                             fname, keywords[row].name);
            return false;
        }
        values[row] = value;
    }
    return true;
}

int flag_of(PyObject *value, int absent_value) noexcept {
    return value == nullptr ? absent_value : PyObject_IsTrue(value);
}

namespace {

// The protection settings, each a keyword row beside the limit it sets.
constexpr struct {
    Kw keyword;
    ProtectionLimit limit;
    const char *expected;  // what a value of the wrong type is told it must be
} protection_keywords[] = {
    {Kw::billion_laughs_maximum_amplification, ProtectionLimit::BillionLaughsMaximumAmplification,
     "a real number"},
    {Kw::billion_laughs_activation_threshold, ProtectionLimit::BillionLaughsActivationThreshold,
     "an int"},
    {Kw::alloc_tracker_maximum_amplification, ProtectionLimit::AllocTrackerMaximumAmplification,
     "a real number"},
    {Kw::alloc_tracker_activation_threshold, ProtectionLimit::AllocTrackerActivationThreshold,
     "an int"},
};
static_assert(sizeof(protection_keywords) / sizeof(protection_keywords[0]) ==
              static_cast<size_t>(ProtectionLimit::Count));

}  // namespace

bool set_protection_limits(const char *fname, XML_Parser parser, Arguments &values) noexcept {
    for (const auto &row : protection_keywords) {
        PyObject *value = arg(values, row.keyword);
        if (value == nullptr || value == Py_None || set_protection_limit(parser, row.limit, value) == 0)
            continue;
        // The methods' wording for a value of the wrong type names no argument; here there
        // are four of them.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.200s", fname,
                         keywords[static_cast<int>(row.keyword)].name, row.expected,
                         Py_TYPE(value)->tp_name);
        }
        return false;
    }
    return true;
}

}  // namespace tagwire
