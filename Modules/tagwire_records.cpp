// tagwire_records.cpp: records() and to_dict(), the front ends that build each element's
// value in C, on an EventParser whose builder (tagwire_record_callbacks.cpp) takes the place
// of its events, read by the iterator of tagwire_iterparse.cpp.
#include "tagwire_events.h"
#include "tagwire_record_builder.h"

using namespace tagwire;

namespace {

// The iterator of a record stream made from the call's arguments; null with the error set.
PyObject *record_stream(const char *fname, unsigned front_end, PyObject *args,
                        PyObject *kwargs) noexcept {
    const bool whole = front_end == front::to_dict;
    static constexpr Kw positional[] = {Kw::source, Kw::tag};
    Arguments values;
    if (!unpack(fname, args, kwargs, positional, whole ? 1 : 2, front_end, values))
        return nullptr;
    PyObject *source = arg(values, Kw::source);
    if (source == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument 'source' (pos 1)", fname);
        return nullptr;
    }
    if (!whole && arg(values, Kw::tag) == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument 'tag' (pos 2)", fname);
        return nullptr;
    }
    RecordBuilder *builder = make_record_builder(fname, values, whole);
    if (builder == nullptr)
        return nullptr;
    eventparser_object *parser = make_event_parser(fname, values, builder);
    if (parser == nullptr)
        return nullptr;
    return read_into(parser, fname, source, arg(values, Kw::chunk_size), true);
}

}  // namespace

PyObject *tagwire_records(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    return record_stream("records", front::records, args, kwargs);
}

PyObject *tagwire_to_dict(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    OwnedRef stream = OwnedRef::steal(record_stream("to_dict", front::to_dict, args, kwargs));
    if (!stream)
        return nullptr;
    // The whole document is the one value, queued once the document has ended well;
    // everything that ends it otherwise is raised.
    PyObject *value = PyIter_Next(stream.get());
    if (value == nullptr && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "to_dict() ended without a value");
    return value;
}
