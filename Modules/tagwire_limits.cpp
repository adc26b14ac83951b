// tagwire_limits.cpp: Expat's attack protection, settable per parser: the amplification
// limit on entity expansion and, where Expat has it, the allocation tracker's.
#include <cassert>
#include <cfloat>
#include <cmath>
#include <limits>

#include "tagwire_expat_api.h"
#include "tagwire_internal.h"

using tagwire::OwnedRef;

namespace {

using tagwire::expat_api::FactorSetter;
using tagwire::expat_api::ThresholdSetter;

// One row per ProtectionLimit, in its order. A factor row has no threshold setter and the
// reverse; the kind decides how the value is read even where Expat lacks the setter.
struct LimitInfo {
    const char *what;   // names the limit in error messages
    const char *entry;  // Expat's entry point; its name less XML_ is the parser method's
    bool is_factor;
    FactorSetter factor;
    ThresholdSetter threshold;
};

namespace api = tagwire::expat_api;
constexpr LimitInfo limit_table[] = {
    {"billion laughs amplification factor", api::names::billion_laughs_factor, true,
     api::billion_laughs_factor, nullptr},
    {"billion laughs activation threshold", api::names::billion_laughs_threshold, false, nullptr,
     api::billion_laughs_threshold},
    {"allocation tracker amplification factor", api::names::alloc_tracker_factor, true,
     api::alloc_tracker_factor, nullptr},
    {"allocation tracker activation threshold", api::names::alloc_tracker_threshold, false,
     nullptr, api::alloc_tracker_threshold},
};
static_assert(sizeof(limit_table) / sizeof(limit_table[0]) ==
              static_cast<size_t>(ProtectionLimit::Count));

const LimitInfo &info_of(ProtectionLimit which) noexcept {
    const auto i = static_cast<size_t>(which);
    assert(i < static_cast<size_t>(ProtectionLimit::Count));
    return limit_table[i];
}

// A real number of at least 1.0, as Expat's float; false with the error set.
bool read_factor(const LimitInfo &limit, PyObject *value, float *out) noexcept {
    const double factor = PyFloat_AsDouble(value);
    if (factor == -1.0 && PyErr_Occurred())
        return false;
    // Tested on the double: a value just below 1.0 would round up to 1.0f and pass.
    if (std::isnan(factor) || factor < 1.0) {
        PyErr_Format(PyExc_ValueError, "%s must be at least 1.0, not %R", limit.what, value);
        return false;
    }
    // Converting a double beyond float's range is undefined; no document reaches it anyway.
    *out = factor > FLT_MAX ? std::numeric_limits<float>::infinity() : static_cast<float>(factor);
    return true;
}

// A byte count from 0 to Expat's 64-bit limit; false with the error set.
bool read_threshold(const LimitInfo &limit, PyObject *value, unsigned long long *out) noexcept {
    if (refuse_float(value))
        return false;
    OwnedRef index = OwnedRef::steal(PyNumber_Index(value));
    if (!index)
        return false;
    int overflow;
    const long long small = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (small == -1 && PyErr_Occurred())
        return false;
    if (overflow < 0 || (overflow == 0 && small < 0)) {
        PyErr_Format(PyExc_ValueError, "%s must be non-negative, not %R", limit.what,
                     index.get());
        return false;
    }
    *out = PyLong_AsUnsignedLongLong(index.get());
    if (*out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            return false;
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "%s must be at most %llu, not %R", limit.what,
                     std::numeric_limits<unsigned long long>::max(), index.get());
        return false;
    }
    return true;
}

// The method wrappers: the setting, or None; the keyword arguments of other parsers share
// set_protection_limit itself.
PyObject *set_limit_method(PyObject *op, ProtectionLimit which, PyObject *value) noexcept {
    XML_Parser parser = reinterpret_cast<xmlparser_object *>(op)->expat_parser;
    if (set_protection_limit(parser, which, value) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

const char *protection_limit_method(ProtectionLimit which) noexcept {
    return info_of(which).entry + 4;  // past "XML_"
}

bool have_protection_limit(ProtectionLimit which) noexcept {
    const LimitInfo &limit = info_of(which);
    return api::present(limit.factor) || api::present(limit.threshold);
}

int set_protection_limit(XML_Parser parser, ProtectionLimit which, PyObject *value) noexcept {
    assert(parser != nullptr && value != nullptr);
    const LimitInfo &limit = info_of(which);
    if (!have_protection_limit(which)) {
        // Either the build's Expat or the one loaded lacks it; name both the setting and
        // the entry point, with the version, so the reader knows what to upgrade.
        PyErr_Format(PyExc_NotImplementedError, "the linked Expat has no %s (%s lacks %s)",
                     limit.what, XML_ExpatVersion(), limit.entry);
        return -1;
    }
    XML_Bool accepted;
    if (limit.is_factor) {
        float factor;
        if (!read_factor(limit, value, &factor))
            return -1;
        accepted = limit.factor(parser, factor);
    } else {
        unsigned long long threshold;
        if (!read_threshold(limit, value, &threshold))
            return -1;
        accepted = limit.threshold(parser, threshold);
    }
    // The value has passed every test Expat makes, so a refusal means a sub-parser: Expat
    // keeps the limits on the parser at the top, which accounts for all input beneath it.
    if (!accepted) {
        PyErr_Format(PyExc_RuntimeError,
                     "the %s of a sub-parser belongs to the parser it was created from, "
                     "whose limits its sub-parsers share",
                     limit.what);
        return -1;
    }
    return 0;
}

PyObject *tagwire_xmlparser_SetBillionLaughsAttackProtectionMaximumAmplification(
    PyObject *self, PyObject *max_factor) noexcept {
    return set_limit_method(self, ProtectionLimit::BillionLaughsMaximumAmplification, max_factor);
}

PyObject *tagwire_xmlparser_SetBillionLaughsAttackProtectionActivationThreshold(
    PyObject *self, PyObject *threshold) noexcept {
    return set_limit_method(self, ProtectionLimit::BillionLaughsActivationThreshold, threshold);
}

PyObject *tagwire_xmlparser_SetAllocTrackerMaximumAmplification(PyObject *self,
                                                                PyObject *max_factor) noexcept {
    return set_limit_method(self, ProtectionLimit::AllocTrackerMaximumAmplification, max_factor);
}

PyObject *tagwire_xmlparser_SetAllocTrackerActivationThreshold(PyObject *self,
                                                               PyObject *threshold) noexcept {
    return set_limit_method(self, ProtectionLimit::AllocTrackerActivationThreshold, threshold);
}
