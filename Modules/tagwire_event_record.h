// tagwire_event_record.h: the EventParser record shared by the event stream's files: its
// event kinds and states, and the small queueing steps every Expat callback takes, inline
// here so that splitting the stream across files costs no call per event.
#ifndef TAGWIRE_EVENT_RECORD_H
#define TAGWIRE_EVENT_RECORD_H

#include "tagwire_events.h"
#include "tagwire_steering.h"

namespace tagwire {

// ---------------------------------------------------------------------------------------
// Event kinds

enum class Event : int { start, end, text, comment, pi, start_ns, end_ns, count };
inline constexpr int event_count = static_cast<int>(Event::count);

struct EventKind {
    const char *name;
    bool needs_namespaces;  // reported only with a namespace separator
};
inline constexpr EventKind event_kinds[] = {
    {"start", false}, {"end", false},     {"text", false},  {"comment", false},
    {"pi", false},    {"start-ns", true}, {"end-ns", true},
};
static_assert(sizeof(event_kinds) / sizeof(event_kinds[0]) == event_count);

// Interned once per process (tagwire_events.cpp): every pair names its event with the same
// object.
extern PyObject *event_names[event_count];
extern PyObject *empty_prefix;  // the default namespace's prefix in "start-ns" and "end-ns"

constexpr unsigned bit(Event e) noexcept { return 1u << static_cast<int>(e); }
inline constexpr unsigned default_events = bit(Event::start) | bit(Event::end);
// The events a tag filter lets through only inside a matching element.
inline constexpr unsigned scoped_events = bit(Event::text) | bit(Event::comment) | bit(Event::pi);

// ---------------------------------------------------------------------------------------
// The collecting parser

// EventParser states. Every change of state goes through enter(); feed() and close() ask
// can_feed() first.
//
// open      the document is in progress (or not begun): feed() and close() run Expat over
//           the hidden parser, whose FeedingGuard refuses a second call meanwhile (from a
//           codec's search function, say, or another thread).
// stopping  only inside a feeding call: a callback failed or a signal handler raised, its
//           exception is pending, Expat has been told to stop and later callbacks do
//           nothing; entered through abort_parse alone. The call's ending leaves it, for
//           failed or ended.
// failed    the document ended at an error that waits behind the queued events: feed() and
//           close() do nothing more; read_events() raises the error once, entering ended.
// ended     the document ended at an error that has been raised: by read_events(), at once
//           by feed() or close() (an exception that is no parse outcome: whatever a signal
//           handler raised, MemoryError, any that is no Exception), or by iterparse's source;
//           or the collector cleared the parser. feed() and close() are refused.
// closed    the document ended well: feed() and close() are refused.
//
// Only open and stopping hold the hidden parser and the text buffer: entering any other
// state releases both. The queued events stay readable in every state.
enum class State : unsigned char { open, stopping, failed, ended, closed };

struct QueuedEvent {
    PyObject *value;
    Event event;
};

// Expat's position at an event, as ErrorLineNumber and ErrorColumnNumber count it; line 0:
// none.
struct Position {
    XML_Size line;
    XML_Size column;
};

// An open element's name as its start event carried it, with the intern dictionary's
// version then; name null: none kept (not an exact str).
struct OpenName {
    PyObject *name;
    uint64_t version;
};
// How many open elements keep their names: a block small enough for the interpreter's
// allocator, deeper than most documents nest.
inline constexpr Py_ssize_t open_names_kept = 32;

struct eventparser_object {
    PyObject_HEAD
    // Strong and the only reference; the hidden parser that drives Expat, converts and
    // interns, or null once the document has ended. It never reaches Python code: it is
    // untracked and marked hidden, so nothing can set handlers on it whose trampolines would
    // read its Expat user data (this record) as a parser.
    xmlparser_object *core;
    // PyMem; the events not handed out yet are queue[head .. tail), each value strong. The
    // pairs are made only as they are handed out.
    QueuedEvent *queue;
    Py_ssize_t head;
    Py_ssize_t tail;
    Py_ssize_t queue_size;
    PyObject *last_pair;  // strong; the pair handed out last, reused once its reader lets go
    PyObject *error;      // strong; the exception queued behind the events (failed), or null
    TextBuffer text;  // the character data since the last reported event
    unsigned wanted;  // bit(Event) for each event asked for
    bool lazy_attributes;  // start events carry a LazyAttributes mapping, not a dict
    State state;
    // What the user steers, each off by default (null, -1, false), when it costs nothing
    // but a test per callback.
    TagFilter *tags;       // PyMem; the elements asked for by tag=, or null for all
    Py_ssize_t inside;     // with tags and scoped_events: how many matching elements are open
    Py_ssize_t max_depth;  // the deepest nesting allowed, or -1
    Py_ssize_t depth;      // with a max_depth: how many elements are open
    // PyMem; with positions=True, where each queued event was, beside queue[i] (a separate
    // block so that streams without the option store nothing), else null.
    Position *positions;
    bool record_positions;
    Position text_at;  // where the collected text began
    Position last_at;  // where the event handed out last was
    // PyMem, open_names_kept entries, each name strong; with start and end events and an
    // intern dictionary whose version can be read, the names of the first open elements,
    // else null. An end reuses its start's name while the dictionary is unchanged, which
    // saves looking the name up again.
    OpenName *open_names;
    Py_ssize_t open_depth;  // with open_names: how many elements with a start event are open
};

// ---------------------------------------------------------------------------------------
// The state machine (tagwire_events.cpp)

/// The one transition function.
void enter(eventparser_object *self, State next) noexcept;
/// After a failure in a callback: the error stays pending and the parse stops at once
/// (abort_parse). false.
bool fail(eventparser_object *self) noexcept;

// ---------------------------------------------------------------------------------------
// Queueing (tagwire_event_queue.cpp, with the hand-out)

/// Makes room at the tail of a full queue: the handed-out head is reclaimed first, else the
/// queue grows; false when it cannot.
bool grow_queue(eventparser_object *self) noexcept;

/// Expat's position now, inside a callback: where the event's markup begins, or for an
/// empty-element tag's end where it ends (register_callbacks keeps that so).
inline Position here(eventparser_object *self) noexcept {
    XML_Parser parser = self->core->expat_parser;
    TAGWIRE_DEPRECATED_EXPAT_BEGIN
    return {XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser)};
    TAGWIRE_DEPRECATED_EXPAT_END
}

/// Queues (event, value), taking over value (null: its conversion failed).
inline bool push(eventparser_object *self, Event e, PyObject *value) noexcept {
    if (value == nullptr)
        return fail(self);
    if (self->tail == self->queue_size && !grow_queue(self)) {
        Py_DECREF(value);
        PyErr_NoMemory();
        return fail(self);
    }
    if (self->record_positions)
        self->positions[self->tail] = e == Event::text ? self->text_at : here(self);
    self->queue[self->tail++] = {value, e};
    return true;
}

/// The collected text as one "text" event; the buffer is empty afterwards. true when there
/// was none.
inline bool flush_text(eventparser_object *self) noexcept {
    const Py_ssize_t len = self->text.used;
    if (len == 0)
        return true;
    self->text.used = 0;
    return push(self, Event::text, conv_text(self->text.data, static_cast<size_t>(len)));
}

// ---------------------------------------------------------------------------------------
// The rest of the stream, one file each

/// Gives Expat the callbacks the stream needs, chosen so that no event set or option moves
/// an event's position (the promise is stated there), and readies the open elements' names
/// where ends can reuse them; false with MemoryError (tagwire_event_callbacks.cpp).
bool register_callbacks(eventparser_object *self, bool forbid_dtd, bool forbid_entities) noexcept;
/// Drops the open elements' names (when the document ends).
void release_open_names(eventparser_object *self) noexcept;

/// read_events(): a new iterator that hands out the parser's events
/// (tagwire_event_reader.cpp).
PyObject *make_event_reader(PyObject *parser) noexcept;
/// Readies the iterator type of read_events(); false with the error set.
bool init_event_reader_type() noexcept;

}  // namespace tagwire

#endif  // TAGWIRE_EVENT_RECORD_H
