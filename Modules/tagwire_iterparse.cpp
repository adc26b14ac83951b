// tagwire_iterparse.cpp: the iterators that read a source into an EventParser and hand out
// what it queues: iterparse's (event, value) pairs from a file name or an object with
// read(n), and the values of records() and to_dict(), whose source may also be the document
// itself.
#include <utility>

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

// The input is over once read, chunk and in_memory are all empty.
struct iterparse_object {
    PyObject_HEAD
    PyObject *parser;      // strong; the EventParser the input goes to
    PyObject *read;        // strong; the source's read method, null once the input has ended
                           // or for a document given itself
    PyObject *file;        // strong; the file opened from a name, null once closed or if none
    PyObject *chunk_size;  // strong; the int passed to read
    // Strong; the bytes or str read last, or the document given itself (bytes, str, or a
    // memoryview that holds the buffer of another bytes-like object), until Expat has all
    // of it.
    PyObject *chunk;
    const char *chunk_data;
    Py_ssize_t chunk_len;
    Py_ssize_t chunk_pos;  // how much of chunk_data Expat has
    bool in_memory;        // a document given itself whose end is still to be parsed
    bool reading;          // inside read() or the feeding that follows it
    const char *what;      // the iterator in its refusal: "an iterparse()", "a records()"
};

iterparse_object *as_iterparse(PyObject *op) noexcept {
    return reinterpret_cast<iterparse_object *>(op);
}

// Every entry point of the iterators (next, position, finalizer) runs its body through here,
// on the record. The object's lock (tagwire_guard.h) is taken where the type's tables name
// the entry points, as guarded<Guard, ...>.
template <typename Body>
auto entered(PyObject *op, Body &&body) noexcept {
    return body(as_iterparse(op));
}

// Closes the file opened from a name; a failure to close shows unless an error is pending.
void close_file(iterparse_object *self) noexcept {
    PyObject *file = self->file;
    if (file == nullptr)
        return;
    self->file = nullptr;
    PyObject *pending = compat::take_exception();
    OwnedRef result = OwnedRef::steal(PyObject_CallMethodNoArgs(file, names.close));
    Py_DECREF(file);
    if (pending == nullptr)
        return;
    if (!result)
        PyErr_WriteUnraisable(nullptr);
    compat::restore_exception(pending);
}

// The input is over (ended, failed or abandoned): no more reads, the document given
// itself is let go, and the file is closed.
void end_input(iterparse_object *self) noexcept {
    self->in_memory = false;
    Py_CLEAR(self->read);
    Py_CLEAR(self->chunk);
    close_file(self);
}

bool input_left(const iterparse_object *self) noexcept {
    return self->read != nullptr || self->chunk != nullptr || self->in_memory;
}

// Keeps data (taken over: bytes, str or a memoryview) as the chunk that the slices come
// from; false with the error set.
bool keep_chunk(iterparse_object *self, PyObject *data) noexcept {
    OwnedRef chunk = OwnedRef::steal(data);
    eventparser_object *parser = as_events(self->parser);
    if (PyUnicode_Check(data)) {
        self->chunk_data = events_text_input(parser, data, &self->chunk_len);
        if (self->chunk_data == nullptr)
            return false;
    } else if (PyBytes_Check(data)) {
        self->chunk_data = PyBytes_AS_STRING(data);
        self->chunk_len = PyBytes_GET_SIZE(data);
    } else {
        const Py_buffer *view = PyMemoryView_GET_BUFFER(data);
        self->chunk_data = static_cast<const char *>(view->buf);
        self->chunk_len = view->len;
    }
    self->chunk_pos = 0;
    Py_XSETREF(self->chunk, chunk.release());
    return true;
}

// Reads one chunk and keeps it for the slices (an empty one ends the document); false with
// the error set. A read() that gives more than it was asked for is taken as it is, as lxml
// takes it: some file wrappers do, and its slices keep Expat's share small all the same.
bool read_more(iterparse_object *self) noexcept {
    OwnedRef read = OwnedRef::borrow(self->read);
    OwnedRef chunk = OwnedRef::steal(PyObject_CallOneArg(read.get(), self->chunk_size));
    if (!chunk)
        return false;
    PyObject *data = chunk.get();
    Py_ssize_t len;
    if (PyBytes_Check(data)) {
        len = PyBytes_GET_SIZE(data);
    } else if (PyByteArray_Check(data)) {
        len = PyByteArray_GET_SIZE(data);
    } else if (PyUnicode_Check(data)) {
        len = PyUnicode_GET_LENGTH(data);
    } else {
        PyErr_Format(PyExc_TypeError, "read() did not return bytes or str (type=%.400s)",
                     Py_TYPE(data)->tp_name);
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
    if (PyUnicode_Check(data) && !events_open(parser))
        return feed_events(parser, data) == 0;  // refused the same way
    return keep_chunk(self, chunk.release());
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

// The end of a document given itself, once Expat has all of it; false with the error set.
bool end_document(iterparse_object *self) noexcept {
    self->in_memory = false;
    return feed_events(as_events(self->parser), nullptr) == 0;
}

PyObject *advance(iterparse_object *self) noexcept {
    if (self->parser == nullptr)
        return nullptr;
    eventparser_object *parser = as_events(self->parser);
    for (;;) {
        PyObject *next = next_event(parser);
        if (next != nullptr)
            return next;
        if (PyErr_Occurred() || !input_left(self)) {
            end_input(self);
            return nullptr;
        }
        if (self->reading) {
            PyErr_Format(PyExc_RuntimeError,
                         "cannot advance %s iterator while another call is using it (its own "
                         "read(), in this thread or another)",
                         self->what);
            return nullptr;
        }
        self->reading = true;
        const bool fed = self->chunk != nullptr ? feed_slice(self)
                         : self->read != nullptr ? read_more(self)
                                                 : end_document(self);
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

PyObject *iterparse_next(PyObject *op) noexcept { return entered(op, advance); }

// A file opened from a name is closed when the iterator goes, also half-way.
void iterparse_finalize(PyObject *op) noexcept {
    entered(op, [op](iterparse_object *self) noexcept {
        PyObject *pending = compat::take_exception();
        close_file(self);
        if (PyErr_Occurred())
            PyErr_WriteUnraisable(op);
        compat::restore_exception(pending);
    });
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
    return entered(op, [](iterparse_object *self) noexcept -> PyObject * {
        if (self->parser == nullptr)
            Py_RETURN_NONE;  // only once the collector has cleared the iterator
        return event_position(as_events(self->parser));
    });
}

// Both entry points hold the iterator's lock (tagwire_guard.h), which also covers its
// EventParser: no other code can reach that one.
PyGetSetDef iterparse_getset[] = {
    {"position", guarded<Guard, iterparse_position>, nullptr, position_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The two iterators differ only in what they hand out, so they share every slot.
constexpr PyTypeObject reader_type(const char *name) noexcept {
    return {
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = name,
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
}
PyTypeObject iterparse_type = reader_type("tagwire.iterparse_iterator");
PyTypeObject records_type = reader_type("tagwire.records_iterator");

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

// Where the input comes from: a read method (of a file opened from a path, or of the
// source), or the document itself.
struct Source {
    OwnedRef read;
    OwnedRef file;      // the file opened from a path, closed by the iterator
    OwnedRef document;  // bytes, str, or a memoryview of a bytes-like object
};

// Opens a path (a str or bytes) in binary mode, for its read method; false with the error set.
bool open_path(PyObject *path, Source &out) noexcept {
    OwnedRef io = OwnedRef::steal(PyImport_Import(names.io));
    if (!io)
        return false;
    OwnedRef unbuffered = OwnedRef::steal(PyLong_FromLong(0));
    if (!unbuffered)
        return false;
    OwnedRef opened = OwnedRef::steal(PyObject_CallMethodObjArgs(
        io.get(), names.open, path, names.rb, unbuffered.get(), nullptr));
    if (!opened)
        return false;
    out.read = OwnedRef::steal(PyObject_GetAttr(opened.get(), names.read));
    if (!out.read) {
        Py_XDECREF(PyObject_CallMethodNoArgs(opened.get(), names.close));
        return false;
    }
    out.file = std::move(opened);
    return true;
}

// What source is. With documents (records, to_dict) a str or bytes-like object is the
// document itself, as the converter whose values they build takes it; else (iterparse) a str
// is a file name, and bytes are refused. Either way an object with read() is read, and an
// os.PathLike is a path. False with the error set.
bool open_source(const char *fname, PyObject *source, bool documents, Source &out) noexcept {
    if (documents && (PyUnicode_Check(source) || PyBytes_Check(source))) {
        out.document = OwnedRef::borrow(source);
        return true;
    }
    if (documents && PyObject_CheckBuffer(source)) {
        // Held for the whole parse, which keeps its owner from resizing it meanwhile.
        out.document = OwnedRef::steal(PyMemoryView_GetContiguous(source, PyBUF_READ, 'C'));
        return static_cast<bool>(out.document);
    }
    if (PyUnicode_Check(source))
        return open_path(source, out);
    if (!PyBytes_Check(source) && !PyByteArray_Check(source)) {
        PyObject *read;
        const int found = compat::lookup_attribute(source, names.read, &read);
        if (found != 0) {
            out.read = OwnedRef::steal(read);
            return found > 0;
        }
        OwnedRef path = OwnedRef::steal(PyOS_FSPath(source));
        if (path)
            return open_path(path.get(), out);
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            return false;
        PyErr_Clear();
    }
    PyErr_Format(PyExc_TypeError,
                 documents ? "%s() source must be a document (str or bytes-like), a path or "
                             "have a read() method, not %.200s"
                           : "%s() source must be a file name or have a read() method, not %.200s",
                 fname, Py_TYPE(source)->tp_name);
    return false;
}

}  // namespace

bool init_iterparse_type() noexcept {
    return PyType_Ready(&iterparse_type) == 0 && PyType_Ready(&records_type) == 0;
}

PyObject *tagwire::read_into(eventparser_object *events, const char *fname, PyObject *source,
                             PyObject *chunk_size_arg, bool documents) noexcept {
    OwnedRef parser = OwnedRef::steal(reinterpret_cast<PyObject *>(events));
    const Py_ssize_t max_chunk = chunk_size_of(chunk_size_arg);
    if (max_chunk < 0)
        return nullptr;
    OwnedRef chunk_size = OwnedRef::steal(PyLong_FromSsize_t(max_chunk));
    if (!chunk_size)
        return nullptr;
    Source input;
    if (!open_source(fname, source, documents, input))
        return nullptr;
    iterparse_object *self =
        PyObject_GC_New(iterparse_object, documents ? &records_type : &iterparse_type);
    if (self == nullptr) {
        if (input.file)
            Py_XDECREF(PyObject_CallMethodNoArgs(input.file.get(), names.close));
        return nullptr;
    }
    self->parser = parser.release();
    self->read = input.read.release();
    self->file = input.file.release();
    self->chunk_size = chunk_size.release();
    self->chunk = nullptr;
    self->chunk_data = nullptr;
    self->chunk_len = self->chunk_pos = 0;
    self->in_memory = false;
    self->reading = false;
    // to_dict's iterator is never seen by Python code, so it cannot be refused.
    self->what = documents ? "a records()" : "an iterparse()";
    OwnedRef iterator = OwnedRef::steal(reinterpret_cast<PyObject *>(self));
    if (input.document) {
        if (!keep_chunk(self, input.document.release()))
            return nullptr;
        self->in_memory = true;
    }
    PyObject_GC_Track(self);
    return iterator.release();
}

PyObject *tagwire_iterparse(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static constexpr Kw positional[] = {Kw::source, Kw::events};
    Arguments values;
    if (!unpack("iterparse", args, kwargs, positional, 2, front::iterparse, values))
        return nullptr;
    PyObject *source = arg(values, Kw::source);
    if (source == nullptr) {
        PyErr_SetString(PyExc_TypeError, "iterparse() missing required argument 'source' (pos 1)");
        return nullptr;
    }
    eventparser_object *parser = make_event_parser("iterparse", values);
    if (parser == nullptr)
        return nullptr;
    return read_into(parser, "iterparse", source, arg(values, Kw::chunk_size), false);
}
