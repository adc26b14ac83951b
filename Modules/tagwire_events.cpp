// tagwire_events.cpp: EventParser, which takes data and hands out (event, value) pairs: its
// state machine, the feeding calls that run Expat over the hidden parser, and the type.
// Expat's callbacks queue the events inside the module (tagwire_event_callbacks.cpp), so no
// Python code runs per event; the queue and its hand-out are in tagwire_event_queue.cpp,
// construction from keywords in tagwire_event_options.cpp, the iterator of read_events() in
// tagwire_event_reader.cpp, and iterparse, which reads a source into an EventParser, in
// tagwire_iterparse.cpp.
#include <cassert>

#include "tagwire_event_record.h"

// Designated initialisers leave the remaining type slots empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace tagwire;

PyObject *tagwire::event_names[event_count];
PyObject *tagwire::empty_prefix;

void tagwire::enter(eventparser_object *self, State next) noexcept {
    self->state = next;
    if (next == State::open || next == State::stopping)
        return;
    self->text.release();
    release_open_names(self);
    RecordBuilder *builder = self->builder;
    self->builder = nullptr;
    free_record_builder(builder);
    PyObject *core = reinterpret_cast<PyObject *>(self->core);
    self->core = nullptr;
    Py_XDECREF(core);
}

void stop_event_stream(xmlparser_object *hidden) noexcept {
    enter(static_cast<eventparser_object *>(XML_GetUserData(hidden->expat_parser)),
          State::stopping);
    if (hidden->feeding)
        XML_StopParser(hidden->expat_parser, XML_FALSE);
}

bool tagwire::finish_document(eventparser_object *self) noexcept {
    return flush_text(self) && (self->builder == nullptr || end_of_records(self));
}

bool tagwire::fail(eventparser_object *self) noexcept {
    abort_parse(self->core);
    return false;
}

namespace {

// 1: feed() and close() may run Expat; 0: they do nothing (the error waits); -1: refused,
// with the error set.
int can_feed(eventparser_object *self) noexcept {
    switch (self->state) {
    case State::open:
        return 1;
    case State::failed:
        return 0;
    case State::stopping:  // only while feeding: the hidden parser's guard refuses
        return 1;
    case State::ended:
        PyErr_SetString(PyExc_RuntimeError, "the EventParser stopped at an error it has reported");
        return -1;
    case State::closed:
        PyErr_SetString(PyExc_RuntimeError, "the EventParser is closed");
        return -1;
    }
    return -1;
}

// Whether the pending exception is one a document can end at, to be raised behind the
// events read before it; the others (whatever a signal handler raised, MemoryError, any
// that is no Exception) leave the feeding call at once.
bool is_parse_outcome() noexcept {
    return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

// Runs feed(core) (Expat over some input; final: the end of the document) and ends the
// call. See feed_events for what it returns.
template <typename Feed>
int run_expat(eventparser_object *self, bool final, Feed &&feed) noexcept {
    const int allowed = can_feed(self);
    if (allowed <= 0)
        return allowed;
    xmlparser_object *core = self->core;
    int status;
    {
        FeedingGuard guard(core, "an EventParser");
        if (!guard)
            return -1;
        status = feed(core);
    }
    // A failure stopped the parse (abort_parse), or the input could not be read and
    // nothing was fed.
    if (status < 0 && self->state != State::stopping)
        return -1;
    // Told apart before the ending raises Expat's own error, which has the text read up to
    // it go out ahead of it.
    const bool expat_error = status == 0 && !PyErr_Occurred();
    if (status >= 0 && parse_outcome(core, status) >= 0) {
        if (!final)
            return 0;
        if (finish_document(self)) {
            enter(self, State::closed);
            return 0;
        }
    } else if (expat_error) {
        // A failure to deliver the text takes the error's place.
        OwnedRef error = OwnedRef::steal(compat::take_exception());
        if (flush_text(self))
            compat::restore_exception(error.release());
    }
    if (status < 0 || !is_parse_outcome()) {
        enter(self, State::ended);
        return -1;
    }
    Py_XSETREF(self->error, compat::take_exception());
    enter(self, State::failed);
    return 0;
}

}  // namespace

int tagwire::feed_events(eventparser_object *self, PyObject *data) noexcept {
    if (data == nullptr)
        return run_expat(self, true, [](xmlparser_object *core) noexcept {
            return parse_pieces(core, "", 0, 1);
        });
    return run_expat(self, false, [data](xmlparser_object *core) noexcept {
        return feed_input(core, data, 0);
    });
}

int tagwire::feed_event_bytes(eventparser_object *self, const char *data, Py_ssize_t len) noexcept {
    return run_expat(self, false, [=](xmlparser_object *core) noexcept {
        return parse_pieces(core, data, len, 0);
    });
}

bool tagwire::events_open(eventparser_object *self) noexcept { return self->state == State::open; }

const char *tagwire::events_text_input(eventparser_object *self, PyObject *text,
                                       Py_ssize_t *len) noexcept {
    return text_input(self->core, text, len);
}

void tagwire::end_at_source_error(eventparser_object *self) noexcept {
    if (self->state == State::open)
        enter(self, State::ended);
}

namespace {

// ---------------------------------------------------------------------------------------
// EventParser

PyObject *eventparser_new(PyTypeObject *, PyObject *args, PyObject *kwargs) noexcept {
    static constexpr Kw positional[] = {Kw::events};
    Arguments values;
    if (!unpack("EventParser", args, kwargs, positional, 1, front::event_parser, values))
        return nullptr;
    return reinterpret_cast<PyObject *>(make_event_parser("EventParser", values));
}

PyObject *eventparser_feed(PyObject *op, PyObject *data) noexcept {
    if (feed_events(as_events(op), data) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *eventparser_close(PyObject *op, PyObject *) noexcept {
    if (feed_events(as_events(op), nullptr) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *eventparser_read_events(PyObject *op, PyObject *) noexcept { return make_event_reader(op); }

int eventparser_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    eventparser_object *self = as_events(op);
    for (Py_ssize_t i = self->head; i < self->tail; i++)
        Py_VISIT(self->queue[i].value);
    Py_VISIT(self->last_pair);
    Py_VISIT(self->error);
    // The hidden parser's only reference that can close a cycle: its intern dictionary,
    // visited here as this object's own, which holds while this object owns the parser
    // alone.
    if (self->core != nullptr) {
        assert(Py_REFCNT(self->core) == 1);
        Py_VISIT(self->core->intern);
    }
    return self->builder != nullptr ? traverse_record_builder(self->builder, visit, arg) : 0;
}

int eventparser_clear(PyObject *op) noexcept {
    eventparser_object *self = as_events(op);
    // Emptied before the values go: their finalisers may read the queue.
    QueuedEvent *queue = self->queue;
    const Py_ssize_t head = self->head;
    const Py_ssize_t tail = self->tail;
    self->queue = nullptr;
    self->head = self->tail = self->queue_size = 0;
    for (Py_ssize_t i = head; i < tail; i++)
        Py_DECREF(queue[i].value);
    PyMem_Free(queue);
    PyMem_Free(self->positions);
    self->positions = nullptr;
    Py_CLEAR(self->last_pair);
    Py_CLEAR(self->error);
    if (self->state != State::closed)
        enter(self, State::ended);
    return 0;
}

void eventparser_dealloc(PyObject *op) noexcept {
    PyObject_GC_UnTrack(op);
    eventparser_clear(op);
    free_tag_filter(as_events(op)->tags);
    PyObject_GC_Del(op);
}

PyDoc_STRVAR(feed__doc__, "feed($self, data, /)\n--\n\nFeed a str or bytes-like piece of the document.");
PyDoc_STRVAR(close__doc__, "close($self, /)\n--\n\nEnd the document.");
PyDoc_STRVAR(read_events__doc__,
             "read_events($self, /)\n--\n\n"
             "Return an iterator over the (event, value) pairs produced so far, removing them\n"
             "as it goes.");

PyObject *eventparser_position(PyObject *op, void *) noexcept {
    return event_position(as_events(op));
}

// Every entry point holds the EventParser's lock (tagwire_guard.h), which also covers its
// hidden parser.
PyGetSetDef eventparser_getset[] = {
    {"position", guarded<Guard, eventparser_position>, nullptr, position_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef eventparser_methods[] = {
    {"feed", guarded<Guard, eventparser_feed>, METH_O, feed__doc__},
    {"close", guarded<Guard, eventparser_close>, METH_NOARGS, close__doc__},
    {"read_events", guarded<Guard, eventparser_read_events>, METH_NOARGS, read_events__doc__},
    {nullptr, nullptr, 0, nullptr},
};

PyDoc_STRVAR(eventparser__doc__,
             "EventParser(events=('start', 'end'), *, encoding=None, namespace_separator=None,\n"
             "            intern={}, ordered_attributes=False,\n"
             "            specified_attributes=False, namespace_prefixes=False,\n"
             "            billion_laughs_maximum_amplification=None,\n"
             "            billion_laughs_activation_threshold=None,\n"
             "            alloc_tracker_maximum_amplification=None,\n"
             "            alloc_tracker_activation_threshold=None, lazy_attributes=False,\n"
             "            reparse_deferral=True, tag=None, clark_names=False,\n"
             "            positions=False, forbid_dtd=False, forbid_entities=False,\n"
             "            max_depth=None)\n--\n\n"
             "An XML parser that collects (event, value) pairs from the data fed to it.\n\n"
             "intern={} stands for a new dict for each call: pass a dict to share one, or\n"
             "None to intern nothing.");

}  // namespace

PyTypeObject eventparser_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tagwire.EventParser",
    .tp_basicsize = sizeof(eventparser_object),
    .tp_itemsize = 0,
    .tp_dealloc = eventparser_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = eventparser__doc__,
    .tp_traverse = eventparser_traverse,
    .tp_clear = eventparser_clear,
    .tp_methods = eventparser_methods,
    .tp_getset = eventparser_getset,
    .tp_new = eventparser_new,
};

bool init_event_types() noexcept {
    if (PyType_Ready(&eventparser_type) < 0 || !init_event_reader_type() ||
        !init_iterparse_type())
        return false;
    for (int e = 0; e < event_count; e++) {
        if (event_names[e] == nullptr) {
            event_names[e] = PyUnicode_InternFromString(event_kinds[e].name);
            if (event_names[e] == nullptr)
                return false;
        }
    }
    if (empty_prefix == nullptr)
        empty_prefix = PyUnicode_InternFromString("");
    return empty_prefix != nullptr;
}
