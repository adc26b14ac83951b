// tagwire_event_reader.cpp: the iterator that read_events() returns, which hands out an
// EventParser's queued events until none is left.
#include "tagwire_event_record.h"

// Designated initialisers leave the remaining type slots empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace tagwire;

namespace {

struct eventreader_object {
    PyObject_HEAD
    PyObject *parser;  // strong; the EventParser, or null once cleared
};

// The queue is the EventParser's: its lock, not the iterator's (the field it reads changes
// only when the collector clears the iterator).
PyObject *eventreader_next(PyObject *op) noexcept {
    PyObject *parser = reinterpret_cast<eventreader_object *>(op)->parser;
    if (parser == nullptr)
        return nullptr;
    Guard guard(parser);
    return next_event(as_events(parser));
}

int eventreader_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    Py_VISIT(reinterpret_cast<eventreader_object *>(op)->parser);
    return 0;
}

int eventreader_clear(PyObject *op) noexcept {
    Py_CLEAR(reinterpret_cast<eventreader_object *>(op)->parser);
    return 0;
}

void eventreader_dealloc(PyObject *op) noexcept {
    PyObject_GC_UnTrack(op);
    eventreader_clear(op);
    PyObject_GC_Del(op);
}

PyTypeObject eventreader_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tagwire.EventReader",
    .tp_basicsize = sizeof(eventreader_object),
    .tp_itemsize = 0,
    .tp_dealloc = eventreader_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = eventreader_traverse,
    .tp_clear = eventreader_clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = eventreader_next,
};

}  // namespace

PyObject *tagwire::make_event_reader(PyObject *parser) noexcept {
    auto *reader = PyObject_GC_New(eventreader_object, &eventreader_type);
    if (reader == nullptr)
        return nullptr;
    Py_INCREF(parser);
    reader->parser = parser;
    PyObject_GC_Track(reader);
    return reinterpret_cast<PyObject *>(reader);
}

bool tagwire::init_event_reader_type() noexcept { return PyType_Ready(&eventreader_type) == 0; }
