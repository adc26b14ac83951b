// tagwire_record_options.cpp: a record stream's builder made from the keywords that shape
// its values (attr_prefix, text_key, strip_whitespace, force_list, comment_key), and its
// lifetime.
#include <cstdio>
#include <cstring>
#include <memory>

#include "tagwire_record_builder.h"

namespace tagwire {

namespace {

// This is the number of frames allocated up front and recorded in frames_size. It must stay at
// least 1, because make_record_builder fills frames[0] for a whole document without checking the
// size.
constexpr Py_ssize_t first_frames = 16;

// A str option's value (a new reference): the argument, or fallback when it is absent (or
// None, where none_allowed: then null without an error). Null with the error set when it is
// not a str, holds a NUL, or cannot be UTF-8.
PyObject *text_option(const char *fname, Arguments &values, Kw kw, const char *fallback,
                      bool none_allowed) noexcept {
    PyObject *value = arg(values, kw);
    // Leaving an option out and passing None differ where none_allowed is false: an explicit None
    // then goes on to the str check and is rejected, while an absent argument takes the fallback.
    if (value == nullptr || (none_allowed && value == Py_None)) {
        if (fallback == nullptr)
            return nullptr;
        return PyUnicode_FromString(fallback);
    }
    if (!PyUnicode_Check(value)) {
        char displayname[64];
        std::snprintf(displayname, sizeof displayname, "argument '%s'",
                      keywords[static_cast<int>(kw)].name);
        compat::bad_argument(fname, displayname, none_allowed ? "str or None" : "str", value);
        return nullptr;
    }
    Py_ssize_t len;
    const char *utf8 = PyUnicode_AsUTF8AndSize(value, &len);
    if (utf8 == nullptr)
        return nullptr;
    // The search covers len bytes, so it finds a NUL at which a C string reader would stop early.
    if (std::memchr(utf8, '\0', static_cast<size_t>(len)) != nullptr) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    // The extra reference makes the argument's result like the fallback's, so free_record_builder
    // can drop either in the same way.
    Py_INCREF(value);
    return value;
}

// Reads force_list into the builder: None or False for none, True for every key, a name, or
// an iterable of names; false with the error set.
bool read_force_list(RecordBuilder *builder, PyObject *value) noexcept {
    // The test is by identity, so 0 does not count as False: it reaches PyObject_GetIter and ends
    // in the TypeError.
    if (value == nullptr || value == Py_None || value == Py_False)
        return true;
    if (value == Py_True) {
        builder->force_all = true;
        return true;
    }
    OwnedRef names = OwnedRef::steal(PySet_New(nullptr));
    if (!names)
        return false;
    // A str is itself iterable, so it has to be caught first; "item" would otherwise become the
    // names "i", "t", "e" and "m".
    if (PyUnicode_Check(value)) {
        if (PySet_Add(names.get(), value) < 0)
            return false;
    } else {
        OwnedRef it = OwnedRef::steal(PyObject_GetIter(value));
        if (!it) {
            // Only a TypeError is reworded; another exception raised while making the iterator
            // reaches the caller unchanged.
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError,
                             "force_list must be True, a name or an iterable of names, not %.200s",
                             Py_TYPE(value)->tp_name);
            }
            return false;
        }
        while (PyObject *item = PyIter_Next(it.get())) {
            // The set takes its own reference, so this owner drops the iterator's one on each way
            // out of the loop body.
            OwnedRef name = OwnedRef::steal(item);
            if (!PyUnicode_Check(item)) {
                PyErr_Format(PyExc_TypeError, "force_list names must be str, not %.200s",
                             Py_TYPE(item)->tp_name);
                return false;
            }
            if (PySet_Add(names.get(), item) < 0)
                return false;
        }
        // PyIter_Next returns null both at the end and on failure; only the error indicator tells
        // them apart.
        if (PyErr_Occurred())
            return false;
    }
    // An empty iterable leaves force_names as it was, just as None does. Otherwise the builder
    // takes over the set's reference.
    if (PySet_GET_SIZE(names.get()) > 0)
        builder->force_names = names.release();
    return true;
}

RecordBuilder *new_record_builder() noexcept {
    auto *builder = static_cast<RecordBuilder *>(PyMem_Malloc(sizeof(RecordBuilder)));
    if (builder == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    *builder = RecordBuilder{};
    builder->text.clear();
    builder->frames = static_cast<RecordFrame *>(
        PyMem_Malloc(static_cast<size_t>(first_frames) * sizeof(RecordFrame)));
    // The builder owns nothing else yet, so its own block is all there is to give back.
    if (builder->frames == nullptr) {
        PyMem_Free(builder);
        PyErr_NoMemory();
        return nullptr;
    }
    builder->frames_size = first_frames;
    return builder;
}

}  // namespace

RecordBuilder *make_record_builder(const char *fname, Arguments &values, bool whole) noexcept {
    RecordBuilder *made = new_record_builder();
    if (made == nullptr)
        return nullptr;
    // From here on every early return frees the half-filled builder through free_record_builder,
    // which accepts null fields. Only the release() at the end hands it to the caller.
    std::unique_ptr<RecordBuilder, void (*)(RecordBuilder *)> builder(made, free_record_builder);
    made->whole = whole;
    if (whole) {
        // The document's own frame, which holds the root element (and the comments around
        // it) and ends with the document.
        made->frames[0] = {nullptr, nullptr, 0};
        // open is raised only after the frame is filled, since freeing and traversal read every
        // frame below it.
        made->open = 1;
    }
    const int strip = flag_of(arg(values, Kw::strip_whitespace), 1);
    if (strip < 0)
        return nullptr;
    made->strip = strip != 0;
    made->attr_prefix = text_option(fname, values, Kw::attr_prefix, "@", false);
    if (made->attr_prefix == nullptr)
        return nullptr;
    Py_ssize_t prefix_len;
    // These bytes belong to the attr_prefix str and live as long as it does, so the builder must
    // keep that reference and never free prefix_utf8 itself.
    made->prefix_utf8 = PyUnicode_AsUTF8AndSize(made->attr_prefix, &prefix_len);
    if (made->prefix_utf8 == nullptr)
        return nullptr;
    made->prefix_len = static_cast<size_t>(prefix_len);
    // With the default prefix "@" this key is "@xmlns". It is built once here and kept by the
    // builder.
    made->xmlns_key = PyUnicode_FromFormat("%Uxmlns", made->attr_prefix);
    if (made->xmlns_key == nullptr)
        return nullptr;
    made->text_key = text_option(fname, values, Kw::text_key, "#text", false);
    if (made->text_key == nullptr)
        return nullptr;
    made->comment_key = text_option(fname, values, Kw::comment_key, nullptr, true);
    // Null alone is no failure here: it also stands for an absent comment_key or None, so the
    // error indicator decides.
    if (made->comment_key == nullptr && PyErr_Occurred())
        return nullptr;
    if (!read_force_list(made, arg(values, Kw::force_list)))
        return nullptr;
    return builder.release();
}

void free_record_builder(RecordBuilder *builder) noexcept {
    if (builder == nullptr)
        return;
    // Only frames below open hold references; the slots after them may never have been written.
    for (Py_ssize_t i = 0; i < builder->open; i++) {
        Py_XDECREF(builder->frames[i].item);
        Py_XDECREF(builder->frames[i].key);
    }
    PyMem_Free(builder->frames);
    // PyMem_Free runs no destructor, so the text has to be released by hand before the block goes.
    builder->text.release();
    Py_XDECREF(builder->declarations);
    Py_XDECREF(builder->attr_prefix);
    Py_XDECREF(builder->xmlns_key);
    Py_XDECREF(builder->text_key);
    Py_XDECREF(builder->comment_key);
    Py_XDECREF(builder->force_names);
    PyMem_Free(builder);
}

// Py_VISIT relies on the parameter names visit and arg, and returns from this function at the
// first nonzero result. Visit only references that the builder owns, or the collector's counts go
// wrong.
int traverse_record_builder(const RecordBuilder *builder, visitproc visit, void *arg) noexcept {
    for (Py_ssize_t i = 0; i < builder->open; i++) {
        Py_VISIT(builder->frames[i].item);
        Py_VISIT(builder->frames[i].key);
    }
    Py_VISIT(builder->declarations);
    Py_VISIT(builder->force_names);
    return 0;
}

}  // namespace tagwire
