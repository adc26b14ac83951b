// tagwire_event_queue.cpp: the EventParser's queue and its hand-out: how the queue grows
// behind the callbacks, and how each queued event leaves it as an (event, value) pair (a
// record stream's value alone) with the position it was found at.
#include <cassert>
#include <cstring>

#include "tagwire_event_record.h"

using namespace tagwire;

bool tagwire::grow_queue(eventparser_object *self) noexcept {
    if (self->head > 0) {
        const auto kept = static_cast<size_t>(self->tail - self->head);
        std::memmove(self->queue, self->queue + self->head, kept * sizeof(QueuedEvent));
        if (self->positions != nullptr)
            std::memmove(self->positions, self->positions + self->head, kept * sizeof(Position));
        self->tail -= self->head;
        self->head = 0;
        return true;
    }
    const Py_ssize_t size = self->queue_size < 64 ? 64 : self->queue_size * 2;
    if (size > PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(QueuedEvent)))
        return false;
    auto *grown = static_cast<QueuedEvent *>(
        PyMem_Realloc(self->queue, static_cast<size_t>(size) * sizeof(QueuedEvent)));
    if (grown == nullptr)
        return false;
    self->queue = grown;
    if (self->record_positions) {
        auto *at = static_cast<Position *>(
            PyMem_Realloc(self->positions, static_cast<size_t>(size) * sizeof(Position)));
        if (at == nullptr)
            return false;
        self->positions = at;
    }
    self->queue_size = size;
    return true;
}

namespace {

// (event, value) as a new reference, taking over value. A loop that unpacks each pair lets
// it go before asking for the next one; then the same tuple carries the next event.
PyObject *make_pair(eventparser_object *self, Event e, PyObject *value) noexcept {
    assert(e != record_value);  // handed out alone
    PyObject *name = event_names[static_cast<int>(e)];
    Py_INCREF(name);
    PyObject *pair = self->last_pair;
    if (pair != nullptr && compat::is_uniquely_referenced(pair)) {
        Py_INCREF(pair);
        PyObject *old_name = PyTuple_GET_ITEM(pair, 0);
        PyObject *old_value = PyTuple_GET_ITEM(pair, 1);
        PyTuple_SET_ITEM(pair, 0, name);
        PyTuple_SET_ITEM(pair, 1, value);
        // The collector untracks a tuple of plain strings; this one may hold more now. A
        // str value (most events) needs no tracking, which saves the call.
        if (!PyUnicode_CheckExact(value) && !PyObject_GC_IsTracked(pair))
            PyObject_GC_Track(pair);
        // Last: the old value's finaliser may run code that asks for another pair.
        Py_DECREF(old_name);
        Py_DECREF(old_value);
        return pair;
    }
    pair = PyTuple_New(2);
    if (pair == nullptr) {
        Py_DECREF(name);
        Py_DECREF(value);
        return nullptr;
    }
    PyTuple_SET_ITEM(pair, 0, name);
    PyTuple_SET_ITEM(pair, 1, value);
    Py_INCREF(pair);
    Py_XSETREF(self->last_pair, pair);
    return pair;
}

}  // namespace

PyObject *tagwire::next_event(eventparser_object *self) noexcept {
    if (self->head < self->tail) {
        if (self->record_positions)
            self->last_at = self->positions[self->head];
        const QueuedEvent next = self->queue[self->head++];
        if (self->head == self->tail)
            self->head = self->tail = 0;
        if (next.event == record_value)
            return next.value;
        // A tuple the queue kept untracked (see tuple_of) leaves it tracked: its reader may
        // put it in a cycle, through the dict inside it.
        if (PyTuple_CheckExact(next.value) && !PyObject_GC_IsTracked(next.value))
            PyObject_GC_Track(next.value);
        return make_pair(self, next.event, next.value);
    }
    if (self->error != nullptr) {
        enter(self, State::ended);
        PyObject *error = self->error;
        self->error = nullptr;
        compat::restore_exception(error);
    }
    return nullptr;
}

PyObject *tagwire::event_position(eventparser_object *self) noexcept {
    if (!self->record_positions) {
        PyErr_SetString(PyExc_AttributeError, "position needs positions=True");
        return nullptr;
    }
    if (self->last_at.line == 0)
        Py_RETURN_NONE;
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(self->last_at.line),
                         static_cast<unsigned long long>(self->last_at.column));
}

