// tagwire_iterparse.cpp: iterparse, an iterator that reads a source (a file name, or an
// object with read(n)) into an EventParser and hands out its (event, value) pairs.
#include "tagwire_events.h"

// Designated initialisers leave the remaining type slots empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace tagwire;

namespace {

constexpr Py_ssize_t default_chunk_size = 65536;
// A chunk goes to Expat in slices of this size, each handed out before the next is parsed:
// the few hundred objects of one slice stay in the processor's caches and the allocator's
// free lists, where a whole chunk's would not (measured: a fifth faster than whole chunks).
constexpr Py_ssize_t slice_size = 8192;

struct iterparse_object {
    PyObject_HEAD
    PyObject *parser;      // strong; the EventParser the input goes to
    PyObject *read;        // strong; the source's read method, null once the input has ended
    PyObject *file;        // strong; the file opened from a name, null once closed or if none
    PyObject *chunk_size;  // strong; the int passed to read
    Py_ssize_t max_chunk;  // the same as a number
    PyObject *chunk;       // strong; the bytes or str read last, until Expat has all of it
    const char *chunk_data;
    Py_ssize_t chunk_len;
    Py_ssize_t chunk_pos;  // how much of chunk_data Expat has
    bool reading;          // inside read() or the feeding that follows it
};

iterparse_object *as_iterparse(PyObject *op) noexcept {
    return reinterpret_cast<iterparse_object *>(op);
}

// Closes the file opened from a name; a failure to close shows unless an error is pending.
void close_file(iterparse_object *self) noexcept {
    PyObject *file = self->file;
    if (file == nullptr)
        return;
    self->file = nullptr;
    PyObject *pending = compat::take_exception();
    OwnedRef result = OwnedRef::steal(PyObject_CallMethod(file, "close", nullptr));
    Py_DECREF(file);
    if (pending == nullptr)
        return;
    if (!result)
        PyErr_WriteUnraisable(nullptr);
    compat::restore_exception(pending);
}

// The input is over (ended, failed or abandoned): no more reads, and the file is closed.
void end_input(iterparse_object *self) noexcept {
    Py_CLEAR(self->read);
    close_file(self);
}

// Reads one chunk and keeps it for the slices (an empty one ends the document); false with
// the error set.
bool read_more(iterparse_object *self) noexcept {
    OwnedRef read = OwnedRef::borrow(self->read);
    OwnedRef chunk = OwnedRef::steal(PyObject_CallOneArg(read.get(), self->chunk_size));
    if (!chunk)
        return false;
    PyObject *data = chunk.get();
    Py_ssize_t len;
    const char *unit = "bytes";
    if (PyBytes_Check(data)) {
        len = PyBytes_GET_SIZE(data);
    } else if (PyByteArray_Check(data)) {
        len = PyByteArray_GET_SIZE(data);
    } else if (PyUnicode_Check(data)) {
        len = PyUnicode_GET_LENGTH(data);
        unit = "characters";
    } else {
        PyErr_Format(PyExc_TypeError, "read() did not return bytes or str (type=%.400s)",
                     Py_TYPE(data)->tp_name);
        return false;
    }
    if (len > self->max_chunk) {
        PyErr_Format(PyExc_ValueError,
                     "read() returned too much data: %zd %s requested, %zd returned",
                     self->max_chunk, unit, len);
        return false;
    }
    eventparser_object *parser = as_events(self->parser);
    if (len == 0) {
        end_input(self);
        return feed_events(parser, nullptr) == 0;
    }
    if (PyByteArray_Check(data)) {
        // Its owner may change it between two slices.
        chunk = OwnedRef::steal(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(data), len));
        if (!chunk)
            return false;
        data = chunk.get();
    }
    if (PyUnicode_Check(data)) {
        if (!events_open(parser))
            return feed_events(parser, data) == 0;  // refused the same way
        self->chunk_data = events_text_input(parser, data, &self->chunk_len);
        if (self->chunk_data == nullptr)
            return false;
    } else {
        self->chunk_data = PyBytes_AS_STRING(data);
        self->chunk_len = PyBytes_GET_SIZE(data);
    }
    self->chunk_pos = 0;
    Py_XSETREF(self->chunk, chunk.release());
    return true;
}

// Feeds the next slice of the chunk; false with the error set.
bool feed_slice(iterparse_object *self) noexcept {
    const char *data = self->chunk_data + self->chunk_pos;
    Py_ssize_t len = self->chunk_len - self->chunk_pos;
    if (len > slice_size)
        len = slice_size;
    self->chunk_pos += len;
    // Held for the feeding: code that runs inside may replace the chunk.
    OwnedRef chunk = OwnedRef::borrow(self->chunk);
    if (self->chunk_pos == self->chunk_len)
        Py_CLEAR(self->chunk);
    return feed_event_bytes(as_events(self->parser), data, len) == 0;
}

PyObject *iterparse_next(PyObject *op) noexcept {
    iterparse_object *self = as_iterparse(op);
    if (self->parser == nullptr)
        return nullptr;
    eventparser_object *parser = as_events(self->parser);
    for (;;) {
        PyObject *pair = next_event(parser);
        if (pair != nullptr)
            return pair;
        if (PyErr_Occurred() || self->read == nullptr) {
            end_input(self);
            return nullptr;
        }
        if (self->reading) {
            PyErr_SetString(PyExc_RuntimeError,
                            "cannot advance an iterparse() iterator while another call is "
                            "using it (its own read(), in this thread or another)");
            return nullptr;
        }
        self->reading = true;
        const bool fed = self->chunk != nullptr ? feed_slice(self) : read_more(self);
        self->reading = false;
        if (!fed) {
            // The source failed, or an exception left the feeding at once: the document
            // ends here, with that error.
            end_at_source_error(parser);
            end_input(self);
            return nullptr;
        }
    }
}

// A file opened from a name is closed when the iterator goes, also half-way.
void iterparse_finalize(PyObject *op) noexcept {
    PyObject *pending = compat::take_exception();
    close_file(as_iterparse(op));
    if (PyErr_Occurred())
        PyErr_WriteUnraisable(op);
    compat::restore_exception(pending);
}

int iterparse_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    iterparse_object *self = as_iterparse(op);
    Py_VISIT(self->parser);
    Py_VISIT(self->read);
    Py_VISIT(self->file);
    Py_VISIT(self->chunk);
    return 0;
}

int iterparse_clear(PyObject *op) noexcept {
    iterparse_object *self = as_iterparse(op);
    Py_CLEAR(self->parser);
    Py_CLEAR(self->read);
    Py_CLEAR(self->file);
    Py_CLEAR(self->chunk_size);
    Py_CLEAR(self->chunk);
    return 0;
}

void iterparse_dealloc(PyObject *op) noexcept {
    if (PyObject_CallFinalizerFromDealloc(op) < 0)
        return;  // resurrected by its file's close()
    PyObject_GC_UnTrack(op);
    iterparse_clear(op);
    PyObject_GC_Del(op);
}

PyObject *iterparse_position(PyObject *op, void *) noexcept {
    PyObject *parser = as_iterparse(op)->parser;
    if (parser == nullptr)
        Py_RETURN_NONE;  // only once the collector has cleared the iterator
    return event_position(as_events(parser));
}

// Both entry points hold the iterator's lock (tagwire_guard.h), which also covers its
// EventParser: no other code can reach that one.
PyGetSetDef iterparse_getset[] = {
    {"position", guarded<Guard, iterparse_position>, nullptr, position_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject iterparse_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tagwire.iterparse_iterator",
    .tp_basicsize = sizeof(iterparse_object),
    .tp_itemsize = 0,
    .tp_dealloc = iterparse_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_FINALIZE,
    .tp_traverse = iterparse_traverse,
    .tp_clear = iterparse_clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = guarded<Guard, iterparse_next>,
    .tp_getset = iterparse_getset,
    .tp_finalize = iterparse_finalize,
};

// chunk_size as a number: a positive int; -1 with the error set.
Py_ssize_t chunk_size_of(PyObject *value) noexcept {
    if (value == nullptr)
        return default_chunk_size;
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "chunk_size must be an integer, not %.200s",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    const Py_ssize_t size = PyLong_AsSsize_t(value);
    if (size == -1 && PyErr_Occurred())
        return -1;
    if (size <= 0) {
        PyErr_SetString(PyExc_ValueError, "chunk_size must be greater than zero");
        return -1;
    }
    return size;
}

// The source's read method, opening a file name first (*file then holds the file).
PyObject *open_source(PyObject *source, PyObject **file) noexcept {
    *file = nullptr;
    OwnedRef path;
    if (PyUnicode_Check(source)) {
        path = OwnedRef::borrow(source);
    } else if (!PyBytes_Check(source) && !PyByteArray_Check(source)) {
        PyObject *read;
        const int found = compat::lookup_read(source, &read);
        if (found != 0)
            return found > 0 ? read : nullptr;
        path = OwnedRef::steal(PyOS_FSPath(source));
        if (!path && !PyErr_ExceptionMatches(PyExc_TypeError))
            return nullptr;
        PyErr_Clear();
    }
    if (!path) {
        PyErr_Format(PyExc_TypeError,
                     "iterparse() source must be a file name or have a read() method, not %.200s",
                     Py_TYPE(source)->tp_name);
        return nullptr;
    }
    OwnedRef io = OwnedRef::steal(PyImport_ImportModule("io"));
    if (!io)
        return nullptr;
    OwnedRef opened = OwnedRef::steal(PyObject_CallMethod(io.get(), "open", "Osi", path.get(), "rb", 0));
    if (!opened)
        return nullptr;
    PyObject *read = PyObject_GetAttrString(opened.get(), "read");
    if (read == nullptr) {
        Py_XDECREF(PyObject_CallMethod(opened.get(), "close", nullptr));
        return nullptr;
    }
    *file = opened.release();
    return read;
}

}  // namespace

bool init_iterparse_type() noexcept { return PyType_Ready(&iterparse_type) == 0; }

PyObject *tagwire_iterparse(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static constexpr Kw positional[] = {Kw::source, Kw::events};
    Arguments values;
    if (!unpack("iterparse", args, kwargs, positional, 2, true, values))
        return nullptr;
    PyObject *source = arg(values, Kw::source);
    if (source == nullptr) {
        PyErr_SetString(PyExc_TypeError, "iterparse() missing required argument 'source' (pos 1)");
        return nullptr;
    }
    const Py_ssize_t max_chunk = chunk_size_of(arg(values, Kw::chunk_size));
    if (max_chunk < 0)
        return nullptr;
    OwnedRef chunk_size = OwnedRef::steal(PyLong_FromSsize_t(max_chunk));
    if (!chunk_size)
        return nullptr;
    OwnedRef parser =
        OwnedRef::steal(reinterpret_cast<PyObject *>(make_event_parser("iterparse", values)));
    if (!parser)
        return nullptr;
    PyObject *file;
    OwnedRef read = OwnedRef::steal(open_source(source, &file));
    if (!read)
        return nullptr;
    OwnedRef opened = OwnedRef::steal(file);

    iterparse_object *self = PyObject_GC_New(iterparse_object, &iterparse_type);
    if (self == nullptr) {
        if (opened)
            Py_XDECREF(PyObject_CallMethod(opened.get(), "close", nullptr));
        return nullptr;
    }
    self->parser = parser.release();
    self->read = read.release();
    self->file = opened.release();
    self->chunk_size = chunk_size.release();
    self->max_chunk = max_chunk;
    self->chunk = nullptr;
    self->chunk_data = nullptr;
    self->chunk_len = self->chunk_pos = 0;
    self->reading = false;
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject *>(self);
}

