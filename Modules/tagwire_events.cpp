// tagwire_events.cpp: pull-style event streams: EventParser, which takes data and hands out
// (event, value) pairs, and the iterator of its read_events(). Expat's callbacks queue the
// events inside the module, so no Python code runs per event. iterparse, which reads a
// source into an EventParser, is in tagwire_iterparse.cpp.
#include <cassert>
#include <climits>
#include <cstring>
#include <memory>

#include "tagwire_events.h"
#include "tagwire_steering.h"

// Designated initialisers leave the remaining type slots empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace tagwire;

namespace {

// ---------------------------------------------------------------------------------------
// Event kinds

enum class Event : int { start, end, text, comment, pi, start_ns, end_ns, count };
constexpr int event_count = static_cast<int>(Event::count);

struct EventKind {
    const char *name;
    bool needs_namespaces;  // reported only with a namespace separator
};
constexpr EventKind event_kinds[] = {
    {"start", false}, {"end", false},     {"text", false},  {"comment", false},
    {"pi", false},    {"start-ns", true}, {"end-ns", true},
};
static_assert(sizeof(event_kinds) / sizeof(event_kinds[0]) == event_count);

// Interned once per process: every pair names its event with the same object.
PyObject *event_names[event_count];
PyObject *empty_prefix;  // the default namespace's prefix in "start-ns" and "end-ns"

constexpr unsigned bit(Event e) noexcept { return 1u << static_cast<int>(e); }
constexpr unsigned default_events = bit(Event::start) | bit(Event::end);

// ---------------------------------------------------------------------------------------
// The collecting parser

// EventParser states. Every change of state goes through enter(); feed() and close() ask
// can_feed() first.
//
// open      the document is in progress (or not begun): feed() and close() run Expat over
//           the hidden parser, whose FeedingGuard refuses a second call meanwhile (from a
//           codec's search function, say, or another thread).
// stopping  only inside a feeding call: a callback failed, its exception is pending, Expat
//           has been told to stop and later callbacks do nothing. The call's ending leaves
//           it, for failed or ended.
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

}  // namespace

struct tagwire::eventparser_object {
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
    Py_ssize_t inside;     // with tags: how many matching elements are open
    Py_ssize_t max_depth;  // the deepest nesting allowed, or -1
    Py_ssize_t depth;      // with a max_depth: how many elements are open
    // PyMem; with positions=True, where each queued event was, beside queue[i] (a separate
    // block so that streams without the option store nothing), else null.
    Position *positions;
    bool record_positions;
    Position text_at;  // where the collected text began
    Position last_at;  // where the event handed out last was
};

namespace {

eventparser_object *events_of(void *user_data) noexcept {
    return static_cast<eventparser_object *>(user_data);
}

// The one transition function.
void enter(eventparser_object *self, State next) noexcept {
    self->state = next;
    if (next == State::open || next == State::stopping)
        return;
    self->text.release();
    PyObject *core = reinterpret_cast<PyObject *>(self->core);
    self->core = nullptr;
    Py_XDECREF(core);
}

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

// After a failure in a callback: the error stays pending and Expat stops at once.
bool fail(eventparser_object *self) noexcept {
    enter(self, State::stopping);
    if (self->core->feeding)
        XML_StopParser(self->core->expat_parser, XML_FALSE);
    return false;
}

// Room for one more event at the tail: the handed-out head is reclaimed first.
bool reserve(eventparser_object *self) noexcept {
    if (self->tail < self->queue_size)
        return true;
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

// Expat's position now, inside a callback: where the event's markup begins.
Position here(eventparser_object *self) noexcept {
    XML_Parser parser = self->core->expat_parser;
    TAGWIRE_DEPRECATED_EXPAT_BEGIN
    return {XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser)};
    TAGWIRE_DEPRECATED_EXPAT_END
}

// Queues (event, value), taking over value (null: its conversion failed).
bool push(eventparser_object *self, Event e, PyObject *value) noexcept {
    if (value == nullptr)
        return fail(self);
    if (!reserve(self)) {
        Py_DECREF(value);
        PyErr_NoMemory();
        return fail(self);
    }
    if (self->record_positions)
        self->positions[self->tail] = e == Event::text ? self->text_at : here(self);
    self->queue[self->tail++] = {value, e};
    return true;
}

// A tuple of the makers' values, converted in order and stopping at the first failure, as
// a handler's arguments are; null with the error set.
template <typename... Make>
PyObject *tuple_of(Make &&...make) noexcept {
    constexpr size_t n = sizeof...(Make);
    PyObject *items[n] = {};
    if (!convert_in_order(items, make...)) {
        for (PyObject *item : items)
            Py_XDECREF(item);
        return nullptr;
    }
    PyObject *tuple = PyTuple_New(n);
    for (size_t i = 0; i < n; i++) {
        if (tuple == nullptr)
            Py_DECREF(items[i]);
        else
            PyTuple_SET_ITEM(tuple, i, items[i]);
    }
    return tuple;
}

// The collected text as one "text" event; the buffer is empty afterwards. true when there
// was none.
bool flush_text(eventparser_object *self) noexcept {
    const Py_ssize_t len = self->text.used;
    if (len == 0)
        return true;
    self->text.used = 0;
    PyObject *value = len <= INT_MAX
                          ? conv_sized_string_to_unicode(self->text.data, static_cast<int>(len))
                          : PyUnicode_DecodeUTF8(self->text.data, len, "strict");
    return push(self, Event::text, value);
}

// What every reported event does first: nothing after a failure, and the text collected
// before it goes out ahead of it, as a buffering character handler's flush would.
bool begin(eventparser_object *self) noexcept {
    return self->state == State::open && flush_text(self);
}

// Hands a name to the parser's interning; a null name (the default namespace) is "".
auto prefix_of(eventparser_object *self, const XML_Char *prefix) noexcept {
    return [=]() noexcept -> PyObject * {
        if (prefix == nullptr) {
            Py_INCREF(empty_prefix);
            return empty_prefix;
        }
        return string_intern(self->core, prefix);
    };
}
auto interned(eventparser_object *self, const XML_Char *s) noexcept {
    return [=]() noexcept { return string_intern(self->core, s); };
}
auto text_of(const XML_Char *s) noexcept {
    return [=]() noexcept { return conv_string_to_unicode(s); };
}

// Stops the parse with a RefusedError for what (a new reference; null: making it failed)
// at the current position.
void refuse(eventparser_object *self, const char *option, PyObject *what) noexcept {
    OwnedRef head = OwnedRef::steal(what);
    if (head)
        set_refusal(self->core, option, head.get());
    fail(self);
}

// Whether text, comments and processing instructions are queued here: with a tag filter,
// only inside a matching element.
bool in_scope(eventparser_object *self) noexcept {
    return self->tags == nullptr || self->inside > 0;
}

void XMLCALL on_start(void *user_data, const XML_Char *name, const XML_Char **atts) noexcept {
    eventparser_object *self = events_of(user_data);
    if (self->state != State::open)
        return;
    if (self->max_depth >= 0 && ++self->depth > self->max_depth) {
        if (flush_text(self))
            refuse(self, "max_depth",
                   PyUnicode_FromFormat("element '%s' at depth %zd (deeper than %zd)", name,
                                        self->depth, self->max_depth));
        return;
    }
    // The filter decides on Expat's bytes: an element not asked for costs no conversion.
    if (self->tags != nullptr) {
        if (!tag_matches(self->tags, name))
            return;
        self->inside++;
    }
    if ((self->wanted & bit(Event::start)) == 0 || !flush_text(self))
        return;
    PyObject *element;
    PyObject *attributes;
    if (convert_start(self->core, name, atts, &element, &attributes, self->lazy_attributes) !=
        StartConversion::done) {
        fail(self);
        return;
    }
    push(self, Event::start, tuple_of([=]() noexcept { return element; },
                                      [=]() noexcept { return attributes; }));
}

void XMLCALL on_end(void *user_data, const XML_Char *name) noexcept {
    eventparser_object *self = events_of(user_data);
    // The counts first, so that an element left out is done with at once; after a failure
    // they no longer matter.
    if (self->max_depth >= 0)
        self->depth--;
    if (self->tags != nullptr) {
        if (!tag_matches(self->tags, name))
            return;
        self->inside--;  // the text after the end is out of scope, the text before it in
    }
    if (self->state != State::open)
        return;
    if ((self->wanted & bit(Event::end)) != 0 && flush_text(self))
        push(self, Event::end, name_intern(self->core, name));
}

void XMLCALL on_text(void *user_data, const XML_Char *data, int len) noexcept {
    eventparser_object *self = events_of(user_data);
    if (self->state != State::open || !in_scope(self))
        return;
    if (self->record_positions && self->text.used == 0)
        self->text_at = here(self);
    if (!self->text.make_room(len)) {
        fail(self);
        return;
    }
    self->text.append(data, len);
}

void XMLCALL on_comment(void *user_data, const XML_Char *data) noexcept {
    eventparser_object *self = events_of(user_data);
    if (in_scope(self) && begin(self))
        push(self, Event::comment, conv_string_to_unicode(data));
}

void XMLCALL on_pi(void *user_data, const XML_Char *target, const XML_Char *data) noexcept {
    eventparser_object *self = events_of(user_data);
    if (in_scope(self) && begin(self))
        push(self, Event::pi, tuple_of(interned(self, target), text_of(data)));
}

void XMLCALL on_start_ns(void *user_data, const XML_Char *prefix, const XML_Char *uri) noexcept {
    eventparser_object *self = events_of(user_data);
    if (begin(self))
        push(self, Event::start_ns, tuple_of(prefix_of(self, prefix), interned(self, uri)));
}

void XMLCALL on_end_ns(void *user_data, const XML_Char *prefix) noexcept {
    eventparser_object *self = events_of(user_data);
    if (begin(self))
        push(self, Event::end_ns, prefix_of(self, prefix)());
}

void XMLCALL refuse_doctype(void *user_data, const XML_Char *name, const XML_Char *,
                            const XML_Char *, int) noexcept {
    eventparser_object *self = events_of(user_data);
    if (begin(self))
        refuse(self, "forbid_dtd",
               PyUnicode_FromFormat("document type declaration '%s'", name));
}

void XMLCALL refuse_entity(void *user_data, const XML_Char *name, int is_parameter_entity,
                           const XML_Char *, int, const XML_Char *, const XML_Char *,
                           const XML_Char *, const XML_Char *) noexcept {
    eventparser_object *self = events_of(user_data);
    if (begin(self))
        refuse(self, "forbid_entities",
               PyUnicode_FromFormat("%sentity declaration '%s'",
                                    is_parameter_entity ? "parameter " : "", name));
}

// Registers the callbacks of the events asked for and of the options given; the others
// stay null, so Expat skips what nobody reads.
void register_callbacks(eventparser_object *self, bool forbid_dtd, bool forbid_entities) noexcept {
    XML_Parser parser = self->core->expat_parser;
    XML_SetUserData(parser, self);
    const unsigned w = self->wanted;
    // Both ends of every element are seen where the scope of a filter or the depth matters.
    const bool scoped = self->tags != nullptr &&
                        (w & (bit(Event::text) | bit(Event::comment) | bit(Event::pi))) != 0;
    const bool nesting = scoped || self->max_depth >= 0;
    if ((w & bit(Event::start)) || nesting)
        XML_SetStartElementHandler(parser, on_start);
    if ((w & bit(Event::end)) || nesting)
        XML_SetEndElementHandler(parser, on_end);
    if (forbid_dtd)
        XML_SetStartDoctypeDeclHandler(parser, refuse_doctype);
    if (forbid_entities)
        XML_SetEntityDeclHandler(parser, refuse_entity);
    if (w & bit(Event::text))
        XML_SetCharacterDataHandler(parser, on_text);
    if (w & bit(Event::comment))
        XML_SetCommentHandler(parser, on_comment);
    if (w & bit(Event::pi))
        XML_SetProcessingInstructionHandler(parser, on_pi);
    if (w & bit(Event::start_ns))
        XML_SetStartNamespaceDeclHandler(parser, on_start_ns);
    if (w & bit(Event::end_ns))
        XML_SetEndNamespaceDeclHandler(parser, on_end_ns);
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
    XML_ParsingStatus parsing;
    XML_GetParsingStatus(core->expat_parser, &parsing);
    const bool stopped = parsing.parsing == XML_FINISHED;
    if (status < 0 && !stopped)
        return -1;  // the input could not be read: nothing was fed
    // Told apart before the ending raises Expat's own error, which has the text read up to
    // it go out ahead of it.
    const bool expat_error = status == 0 && !PyErr_Occurred();
    if (status >= 0 && parse_outcome(core, status) >= 0) {
        if (!final)
            return 0;
        if (flush_text(self)) {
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

// (event, value) as a new reference, taking over value. A loop that unpacks each pair lets
// it go before asking for the next one; then the same tuple carries the next event.
PyObject *make_pair(eventparser_object *self, Event e, PyObject *value) noexcept {
    PyObject *name = event_names[static_cast<int>(e)];
    Py_INCREF(name);
    PyObject *pair = self->last_pair;
    if (pair != nullptr && Py_REFCNT(pair) == 1) {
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

PyObject *tagwire::next_event(eventparser_object *self) noexcept {
    if (self->head < self->tail) {
        if (self->record_positions)
            self->last_at = self->positions[self->head];
        const QueuedEvent next = self->queue[self->head++];
        if (self->head == self->tail)
            self->head = self->tail = 0;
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

namespace {

// ---------------------------------------------------------------------------------------
// Arguments

// The event mask of an events argument (null: the default); -1 with the error set.
long long event_mask(PyObject *events, bool namespaces) noexcept {
    if (events == nullptr)
        return default_events;
    if (PyUnicode_Check(events)) {
        PyErr_SetString(PyExc_TypeError, "events must be a sequence of event names, not a str");
        return -1;
    }
    OwnedRef it = OwnedRef::steal(PyObject_GetIter(events));
    if (!it)
        return -1;
    unsigned mask = 0;
    while (PyObject *item = PyIter_Next(it.get())) {
        OwnedRef name = OwnedRef::steal(item);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "event names must be str, not %.200s",
                         Py_TYPE(item)->tp_name);
            return -1;
        }
        // The names a program writes as literals are the interned objects: found by identity.
        int e = 0;
        while (e < event_count && item != event_names[e])
            e++;
        if (e == event_count) {
            e = 0;
            while (e < event_count &&
                   PyUnicode_CompareWithASCIIString(item, event_kinds[e].name) != 0)
                e++;
        }
        if (e == event_count) {
            PyErr_Format(PyExc_ValueError, "unknown event %R", item);
            return -1;
        }
        if (event_kinds[e].needs_namespaces && !namespaces) {
            PyErr_Format(PyExc_ValueError, "event %R needs a namespace_separator", item);
            return -1;
        }
        mask |= 1u << e;
    }
    if (PyErr_Occurred())
        return -1;
    return mask;
}

}  // namespace

eventparser_object *tagwire::make_event_parser(const char *fname, Arguments &values) noexcept {
    PyObject *separator = arg(values, Kw::namespace_separator);
    const long long mask = event_mask(arg(values, Kw::events), separator != nullptr && separator != Py_None);
    if (mask < 0)
        return nullptr;
    const int ordered = flag_of(arg(values, Kw::ordered_attributes));
    if (ordered < 0)
        return nullptr;
    const int specified = flag_of(arg(values, Kw::specified_attributes));
    if (specified < 0)
        return nullptr;
    const int prefixes = flag_of(arg(values, Kw::namespace_prefixes));
    if (prefixes < 0)
        return nullptr;
    const int lazy = flag_of(arg(values, Kw::lazy_attributes));
    if (lazy < 0)
        return nullptr;
    // A lazy mapping stands for a dict; a list in document order is another shape.
    if (lazy && ordered) {
        PyErr_Format(PyExc_ValueError,
                     "%s() takes lazy_attributes or ordered_attributes, not both", fname);
        return nullptr;
    }
    const int clark = flag_of(arg(values, Kw::clark_names));
    if (clark < 0 || (clark && !check_clark_separator(separator, prefixes)))
        return nullptr;
    const int positions = flag_of(arg(values, Kw::positions));
    if (positions < 0)
        return nullptr;
    const int forbid_dtd = flag_of(arg(values, Kw::forbid_dtd));
    if (forbid_dtd < 0)
        return nullptr;
    const int forbid_entities = flag_of(arg(values, Kw::forbid_entities));
    if (forbid_entities < 0)
        return nullptr;
    const Py_ssize_t max_depth = max_depth_of(arg(values, Kw::max_depth));
    if (max_depth < -1)
        return nullptr;
    const auto clark_separator =
        static_cast<char>(clark ? PyUnicode_READ_CHAR(separator, 0) : 0);
    PyObject *tag = arg(values, Kw::tag);
    TagFilter *tags = nullptr;
    if (tag != nullptr && tag != Py_None) {
        tags = make_tag_filter(tag, clark_separator);
        if (tags == nullptr)
            return nullptr;
    }
    // Owned here until the parser holds it.
    std::unique_ptr<TagFilter, void (*)(TagFilter *)> filter(tags, free_tag_filter);
    OwnedRef core = OwnedRef::steal(create_parser(fname, arg(values, Kw::encoding), separator,
                                                  arg(values, Kw::intern)));
    if (!core)
        return nullptr;
    PyObject_GC_UnTrack(core.get());
    as_parser(core.get())->hidden = true;
    if (!set_protection_limits(fname, as_parser(core.get())->expat_parser, values))
        return nullptr;
    PyObject *deferral = arg(values, Kw::reparse_deferral);
    if (deferral != nullptr &&
        set_reparse_deferral(as_parser(core.get()), deferral) < 0)
        return nullptr;

    eventparser_object *self = PyObject_GC_New(eventparser_object, &eventparser_type);
    if (self == nullptr)
        return nullptr;
    auto *parser = reinterpret_cast<xmlparser_object *>(core.release());
    self->core = parser;
    self->queue = nullptr;
    self->head = self->tail = self->queue_size = 0;
    self->last_pair = nullptr;
    self->error = nullptr;
    self->text.clear();
    self->wanted = static_cast<unsigned>(mask);
    self->lazy_attributes = lazy != 0;
    self->state = State::open;
    self->tags = filter.release();
    self->inside = 0;
    self->max_depth = max_depth;
    self->depth = 0;
    self->positions = nullptr;
    self->record_positions = positions;
    self->text_at = self->last_at = Position{0, 0};
    parser->clark_separator = clark_separator;
    parser->ordered_attributes = ordered;
    parser->specified_attributes = specified;
    parser->namespace_prefixes = prefixes;
    XML_SetReturnNSTriplet(parser->expat_parser, prefixes);
    register_callbacks(self, forbid_dtd, forbid_entities);
    PyObject_GC_Track(self);
    return self;
}

namespace {

// ---------------------------------------------------------------------------------------
// EventParser

PyObject *eventparser_new(PyTypeObject *, PyObject *args, PyObject *kwargs) noexcept {
    static constexpr Kw positional[] = {Kw::events};
    Arguments values;
    if (!unpack("EventParser", args, kwargs, positional, 1, false, values))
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

PyObject *eventparser_read_events(PyObject *op, PyObject *) noexcept;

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
    return 0;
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

PyGetSetDef eventparser_getset[] = {
    {"position", eventparser_position, nullptr,
     position_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef eventparser_methods[] = {
    {"feed", eventparser_feed, METH_O, feed__doc__},
    {"close", eventparser_close, METH_NOARGS, close__doc__},
    {"read_events", eventparser_read_events, METH_NOARGS, read_events__doc__},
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
             "An XML parser that collects (event, value) pairs from the data fed to it.");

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

// ---------------------------------------------------------------------------------------
// The iterator of read_events()

namespace {

struct eventreader_object {
    PyObject_HEAD
    PyObject *parser;  // strong; the EventParser, or null once cleared
};

PyObject *eventreader_next(PyObject *op) noexcept {
    PyObject *parser = reinterpret_cast<eventreader_object *>(op)->parser;
    return parser != nullptr ? next_event(as_events(parser)) : nullptr;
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

PyObject *eventparser_read_events(PyObject *op, PyObject *) noexcept {
    auto *reader = PyObject_GC_New(eventreader_object, &eventreader_type);
    if (reader == nullptr)
        return nullptr;
    Py_INCREF(op);
    reader->parser = op;
    PyObject_GC_Track(reader);
    return reinterpret_cast<PyObject *>(reader);
}

}  // namespace

bool init_event_types() noexcept {
    if (PyType_Ready(&eventparser_type) < 0 || PyType_Ready(&eventreader_type) < 0 ||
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
