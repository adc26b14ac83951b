// tagwire_events.h: what iterparse uses of EventParser, whose record is in
// tagwire_event_record.h.
#ifndef TAGWIRE_EVENTS_H
#define TAGWIRE_EVENTS_H

#include "tagwire_keywords.h"

namespace tagwire {

struct eventparser_object;

inline eventparser_object *as_events(PyObject *op) noexcept {
    return reinterpret_cast<eventparser_object *>(op);
}

struct RecordBuilder;

/// New reference: an EventParser made from the unpacked arguments, argument errors naming
/// fname; null with the error set. With a builder (taken over, also on failure) it is a
/// record stream, which queues the values the builder makes instead of events. May run
/// Python (argument conversion).
eventparser_object *make_event_parser(const char *fname, Arguments &values,
                                      RecordBuilder *builder = nullptr) noexcept;

/// Feeds a str or bytes-like object as Parse takes it; null ends the document. 0 when fed
/// (also when the document failed: its error then waits behind the events); -1 with the
/// error set when refused, when data cannot be read, or for an exception that is no parse
/// outcome (a signal handler's, MemoryError), which ends the document at once.
int feed_events(eventparser_object *self, PyObject *data) noexcept;
/// The same for len bytes of a document given to Expat as bytes or as UTF-8 text (text_input).
int feed_event_bytes(eventparser_object *self, const char *data, Py_ssize_t len) noexcept;
/// Whether the document is in progress (feed_event_bytes and text_input would take data).
bool events_open(eventparser_object *self) noexcept;
/// text_input of the hidden parser; the parser must be open.
const char *events_text_input(eventparser_object *self, PyObject *text, Py_ssize_t *len) noexcept;
/// The input failed (its error is pending): the document ends here, with that error.
void end_at_source_error(eventparser_object *self) noexcept;

/// (line, column) of the event next_event handed out last, None before the first; an
/// AttributeError without positions=True.
PyObject *event_position(eventparser_object *self) noexcept;
/// The docstring of the position attribute that shows it.
inline constexpr char position_doc[] =
    "(line, column) of the event handed out last, or None before the first; needs "
    "positions=True.";

/// The next event as a new reference (an (event, value) pair, or a record stream's value);
/// null without an error when none is queued, or with the queued error, which is raised once.
PyObject *next_event(eventparser_object *self) noexcept;

/// New reference: the iterator that reads source into parser (taken over) and hands out
/// what it queues, reading chunk_size (an argument, null: absent) at a time; errors name
/// fname. documents: a str or bytes-like source is the document itself, else a str is a
/// file name (tagwire_iterparse.cpp).
PyObject *read_into(eventparser_object *parser, const char *fname, PyObject *source,
                    PyObject *chunk_size, bool documents) noexcept;

}  // namespace tagwire

/// Readies the iterparse iterator type; false with the error set (tagwire_iterparse.cpp).
bool init_iterparse_type() noexcept;

#endif  // TAGWIRE_EVENTS_H
