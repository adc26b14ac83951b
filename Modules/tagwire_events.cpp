// tagwire_events.cpp: pull-style event streams. EventParser takes data and hands out
// (event, value) pairs; iterparse reads a source and iterates over the same pairs. Expat's
// callbacks queue the events inside the module, so no Python code runs per event.
#include <climits>
#include <cstring>

#include "tagwire_internal.h"

// Designated initialisers leave the remaining type slots empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using tagwire::OwnedRef;
namespace compat = tagwire::compat;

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

// open: takes data. failed: an error waits behind the events; feed() and close() do
// nothing more. reported: that error has been raised (or the parser was cleared). closed:
// the document ended well. Once the document has ended the hidden parser is gone.
enum class State : unsigned char { open, failed, reported, closed };

struct QueuedEvent {
    PyObject *value;
    Event event;
};

struct eventparser_object {
    PyObject_HEAD
    // Strong; the hidden parser that drives Expat, converts and interns. It never reaches
    // Python code: it is untracked and no traverse visits it, so nothing can set handlers
    // on it whose trampolines would read its Expat user data (this record) as a parser.
    xmlparser_object *core;
    // PyMem; the events not handed out yet are queue[head .. tail), each value strong. The
    // pairs are made only as they are handed out.
    QueuedEvent *queue;
    Py_ssize_t head;
    Py_ssize_t tail;
    Py_ssize_t queue_size;
    PyObject *last_pair;  // strong; the pair handed out last, reused once its reader lets go
    PyObject *error;  // strong; the exception queued behind the events, or null
    char *text;  // PyMem; the character data since the last reported event
    Py_ssize_t text_used;
    Py_ssize_t text_size;
    unsigned wanted;  // bit(Event) for each event asked for
    bool lazy_attributes;  // start events carry a LazyAttributes mapping, not a dict
    State state;
    bool busy;     // Expat is running for this parser: feeding again must be refused
    bool stopped;  // a callback failed: its error is pending and later callbacks do nothing
};

eventparser_object *as_events(PyObject *op) noexcept {
    return reinterpret_cast<eventparser_object *>(op);
}
eventparser_object *events_of(void *user_data) noexcept {
    return static_cast<eventparser_object *>(user_data);
}

// After a failure in a callback: the error stays pending and Expat stops at once.
bool fail(eventparser_object *self) noexcept {
    self->stopped = true;
    if (self->busy)
        XML_StopParser(self->core->expat_parser, XML_FALSE);
    return false;
}

// Room for one more event at the tail: the handed-out head is reclaimed first.
bool reserve(eventparser_object *self) noexcept {
    if (self->tail < self->queue_size)
        return true;
    if (self->head > 0) {
        std::memmove(self->queue, self->queue + self->head,
                     static_cast<size_t>(self->tail - self->head) * sizeof(QueuedEvent));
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
    self->queue_size = size;
    return true;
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
    self->queue[self->tail++] = {value, e};
    return true;
}

// (first, second) from two new references, either of which may be null.
PyObject *pair_of(PyObject *first, PyObject *second) noexcept {
    OwnedRef a = OwnedRef::steal(first);
    OwnedRef b = OwnedRef::steal(second);
    if (!a || !b)
        return nullptr;
    PyObject *pair = PyTuple_New(2);
    if (pair != nullptr) {
        PyTuple_SET_ITEM(pair, 0, a.release());
        PyTuple_SET_ITEM(pair, 1, b.release());
    }
    return pair;
}

// The collected text as one "text" event; the buffer is empty afterwards.
bool flush_text(eventparser_object *self) noexcept {
    const Py_ssize_t len = self->text_used;
    self->text_used = 0;
    PyObject *value = len <= INT_MAX
                          ? conv_sized_string_to_unicode(self->text, static_cast<int>(len))
                          : PyUnicode_DecodeUTF8(self->text, len, "strict");
    return push(self, Event::text, value);
}

// What every reported event does first: nothing after a failure, and the text collected
// before it goes out ahead of it, as a buffering character handler's flush would.
bool begin(eventparser_object *self) noexcept {
    if (self->stopped)
        return false;
    return self->text_used == 0 || flush_text(self);
}

// Hands a name to the parser's interning; a null name (the default namespace) is "".
PyObject *prefix_of(eventparser_object *self, const XML_Char *prefix) noexcept {
    if (prefix == nullptr) {
        Py_INCREF(empty_prefix);
        return empty_prefix;
    }
    return string_intern(self->core, prefix);
}

void XMLCALL on_start(void *user_data, const XML_Char *name, const XML_Char **atts) noexcept {
    eventparser_object *self = events_of(user_data);
    if (!begin(self))
        return;
    // Attributes first, then the name: the order in which the handlers intern them.
    PyObject *attributes = self->lazy_attributes ? lazy_attributes(self->core, atts)
                                                 : convert_attributes(self->core, atts);
    if (attributes == nullptr) {
        fail(self);
        return;
    }
    OwnedRef element = OwnedRef::steal(string_intern(self->core, name));
    if (!element) {
        Py_DECREF(attributes);
        fail(self);
        return;
    }
    push(self, Event::start, pair_of(element.release(), attributes));
}

void XMLCALL on_end(void *user_data, const XML_Char *name) noexcept {
    eventparser_object *self = events_of(user_data);
    if (begin(self))
        push(self, Event::end, string_intern(self->core, name));
}

void XMLCALL on_text(void *user_data, const XML_Char *data, int len) noexcept {
    eventparser_object *self = events_of(user_data);
    if (self->stopped)
        return;
    if (len > self->text_size - self->text_used) {
        Py_ssize_t size = self->text_size < 256 ? 256 : self->text_size;
        while (size - self->text_used < len) {
            if (size > PY_SSIZE_T_MAX / 2) {
                PyErr_NoMemory();
                fail(self);
                return;
            }
            size *= 2;
        }
        auto *grown = static_cast<char *>(PyMem_Realloc(self->text, static_cast<size_t>(size)));
        if (grown == nullptr) {
            PyErr_NoMemory();
            fail(self);
            return;
        }
        self->text = grown;
        self->text_size = size;
    }
    std::memcpy(self->text + self->text_used, data, static_cast<size_t>(len));
    self->text_used += len;
}

void XMLCALL on_comment(void *user_data, const XML_Char *data) noexcept {
    eventparser_object *self = events_of(user_data);
    if (begin(self))
        push(self, Event::comment, conv_string_to_unicode(data));
}

void XMLCALL on_pi(void *user_data, const XML_Char *target, const XML_Char *data) noexcept {
    eventparser_object *self = events_of(user_data);
    if (begin(self))
        push(self, Event::pi,
             pair_of(string_intern(self->core, target), conv_string_to_unicode(data)));
}

void XMLCALL on_start_ns(void *user_data, const XML_Char *prefix, const XML_Char *uri) noexcept {
    eventparser_object *self = events_of(user_data);
    if (begin(self))
        push(self, Event::start_ns,
             pair_of(prefix_of(self, prefix), string_intern(self->core, uri)));
}

void XMLCALL on_end_ns(void *user_data, const XML_Char *prefix) noexcept {
    eventparser_object *self = events_of(user_data);
    if (begin(self))
        push(self, Event::end_ns, prefix_of(self, prefix));
}

// Registers the callbacks of the events asked for; the others stay null, so Expat skips
// what nobody reads.
void register_callbacks(eventparser_object *self) noexcept {
    XML_Parser parser = self->core->expat_parser;
    XML_SetUserData(parser, self);
    const unsigned w = self->wanted;
    if (w & bit(Event::start))
        XML_SetStartElementHandler(parser, on_start);
    if (w & bit(Event::end))
        XML_SetEndElementHandler(parser, on_end);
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

// The document has ended, well or not: Expat's memory and the text buffer go now.
void finish(eventparser_object *self, State state) noexcept {
    self->state = state;
    PyMem_Free(self->text);
    self->text = nullptr;
    self->text_used = self->text_size = 0;
    PyObject *core = reinterpret_cast<PyObject *>(self->core);
    self->core = nullptr;
    Py_XDECREF(core);
}

// Moves the pending exception behind the queued events.
void queue_error(eventparser_object *self) noexcept {
    Py_XSETREF(self->error, compat::take_exception());
}

// Runs feed(core) (Expat over some input; final: the end of the document). 0 when fed,
// also when the document failed, whose error then waits behind the events; -1 with the
// error set when refused or when feed could not read its input (nothing fed).
template <typename Feed>
int run_expat(eventparser_object *self, bool final, Feed &&feed) noexcept {
    const char *refusal = nullptr;
    if (self->busy)
        refusal = "cannot feed an EventParser from inside its own feed() or close()";
    else if (self->state == State::closed)
        refusal = "the EventParser is closed";
    else if (self->state == State::reported)
        refusal = "the EventParser stopped at an error it has reported";
    if (refusal != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, refusal);
        return -1;
    }
    if (self->state == State::failed)
        return 0;

    xmlparser_object *core = self->core;
    self->busy = true;
    const int status = feed(core);
    self->busy = false;
    if (status < 0)
        return -1;
    // A pending exception wins over Expat's status, as in Parse: a callback's, or the
    // unknown-encoding handler's.
    if (status != 0 && !self->stopped && !PyErr_Occurred()) {
        if (!final)
            return 0;
        if (self->text_used == 0 || flush_text(self)) {
            finish(self, State::closed);
            return 0;
        }
    } else if (!PyErr_Occurred()) {
        // Expat's error, at the position where Expat stopped; the text read up to there
        // goes out ahead of it (a failure to do so takes the error's place).
        set_error(core, XML_GetErrorCode(core->expat_parser));
        OwnedRef error = OwnedRef::steal(compat::take_exception());
        if (self->text_used == 0 || flush_text(self))
            compat::restore_exception(error.release());
    }
    queue_error(self);
    finish(self, State::failed);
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

// Feeds a str or bytes-like object as Parse takes it; null ends the document.
int feed_events(eventparser_object *self, PyObject *data) noexcept {
    if (data == nullptr)
        return run_expat(self, true, [](xmlparser_object *core) noexcept {
            return parse_pieces(core, "", 0, 1);
        });
    return run_expat(self, false, [data](xmlparser_object *core) noexcept {
        return feed_input(core, data, 0);
    });
}

// The next event as a new reference; null without an error when none is queued, or with
// the queued error, which is raised once.
PyObject *next_event(eventparser_object *self) noexcept {
    if (self->head < self->tail) {
        const QueuedEvent next = self->queue[self->head++];
        if (self->head == self->tail)
            self->head = self->tail = 0;
        return make_pair(self, next.event, next.value);
    }
    if (self->error != nullptr) {
        self->state = State::reported;
        PyObject *error = self->error;
        self->error = nullptr;
        compat::restore_exception(error);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Arguments

// Every keyword of EventParser and iterparse, in one table: an option is one row here and
// its use in make_event_parser. Rows marked iterparse_only are refused by EventParser.
enum class Kw : int {
    source,
    events,
    chunk_size,
    encoding,
    namespace_separator,
    intern,
    ordered_attributes,
    specified_attributes,
    namespace_prefixes,
    billion_laughs_maximum_amplification,
    billion_laughs_activation_threshold,
    alloc_tracker_maximum_amplification,
    alloc_tracker_activation_threshold,
    lazy_attributes,
    reparse_deferral,
    count
};
constexpr int keyword_count = static_cast<int>(Kw::count);

struct Keyword {
    const char *name;
    bool iterparse_only;
};
constexpr Keyword keywords[] = {
    {"source", true},
    {"events", false},
    {"chunk_size", true},
    {"encoding", false},
    {"namespace_separator", false},
    {"intern", false},
    {"ordered_attributes", false},
    {"specified_attributes", false},
    {"namespace_prefixes", false},
    {"billion_laughs_maximum_amplification", false},
    {"billion_laughs_activation_threshold", false},
    {"alloc_tracker_maximum_amplification", false},
    {"alloc_tracker_activation_threshold", false},
    {"lazy_attributes", false},
    {"reparse_deferral", false},
};
static_assert(sizeof(keywords) / sizeof(keywords[0]) == keyword_count);

using Arguments = PyObject *[keyword_count];  // borrowed; null when not given

PyObject *&arg(Arguments &values, Kw k) noexcept { return values[static_cast<int>(k)]; }

// Unpacks args (into the rows of `positional`, in order) and kwargs over the keyword table,
// with the interpreter's wording for each mistake.
bool unpack(const char *fname, PyObject *args, PyObject *kwargs, const Kw *positional,
            Py_ssize_t max_positional, bool iterparse, Arguments &values) noexcept {
    for (PyObject *&v : values)
        v = nullptr;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!compat::check_positional(fname, nargs, 0, max_positional))
        return false;
    for (Py_ssize_t i = 0; i < nargs; i++)
        arg(values, positional[i]) = PyTuple_GET_ITEM(args, i);
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (kwargs != nullptr && PyDict_Next(kwargs, &pos, &key, &value)) {
        int row = 0;
        for (; row < keyword_count; row++) {
            if ((iterparse || !keywords[row].iterparse_only) && PyUnicode_Check(key) &&
                PyUnicode_CompareWithASCIIString(key, keywords[row].name) == 0)
                break;
        }
        if (row == keyword_count) {
            PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for %s()", key,
                         fname);
            return false;
        }
        if (values[row] != nullptr) {
            Py_ssize_t at = 0;
            while (positional[at] != static_cast<Kw>(row))
                at++;
            PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)",
                         fname, keywords[row].name, at + 1);
            return false;
        }
        values[row] = value;
    }
    return true;
}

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

// The protection settings, each a keyword row beside the limit it sets.
constexpr struct {
    Kw keyword;
    ProtectionLimit limit;
} protection_keywords[] = {
    {Kw::billion_laughs_maximum_amplification, ProtectionLimit::BillionLaughsMaximumAmplification},
    {Kw::billion_laughs_activation_threshold, ProtectionLimit::BillionLaughsActivationThreshold},
    {Kw::alloc_tracker_maximum_amplification, ProtectionLimit::AllocTrackerMaximumAmplification},
    {Kw::alloc_tracker_activation_threshold, ProtectionLimit::AllocTrackerActivationThreshold},
};
static_assert(sizeof(protection_keywords) / sizeof(protection_keywords[0]) ==
              static_cast<size_t>(ProtectionLimit::Count));

// Hands each protection setting given (None: Expat's default) to the new Expat parser;
// false with the error set.
bool set_protection_limits(XML_Parser parser, Arguments &values) noexcept {
    for (const auto &row : protection_keywords) {
        PyObject *value = arg(values, row.keyword);
        if (value != nullptr && value != Py_None &&
            set_protection_limit(parser, row.limit, value) < 0)
            return false;
    }
    return true;
}

// 0 or 1 for an absent or given flag; -1 with the error set.
int flag_of(PyObject *value) noexcept { return value == nullptr ? 0 : PyObject_IsTrue(value); }

eventparser_object *make_event_parser(const char *fname, Arguments &values) noexcept {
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
    OwnedRef core = OwnedRef::steal(create_parser(fname, arg(values, Kw::encoding), separator,
                                                  arg(values, Kw::intern)));
    if (!core)
        return nullptr;
    PyObject_GC_UnTrack(core.get());
    if (!set_protection_limits(reinterpret_cast<xmlparser_object *>(core.get())->expat_parser,
                               values))
        return nullptr;
    PyObject *deferral = arg(values, Kw::reparse_deferral);
    if (deferral != nullptr &&
        set_reparse_deferral(reinterpret_cast<xmlparser_object *>(core.get()), deferral) < 0)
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
    self->text = nullptr;
    self->text_used = self->text_size = 0;
    self->wanted = static_cast<unsigned>(mask);
    self->lazy_attributes = lazy != 0;
    self->state = State::open;
    self->busy = false;
    self->stopped = false;
    parser->ordered_attributes = ordered;
    parser->specified_attributes = specified;
    parser->namespace_prefixes = prefixes;
    XML_SetReturnNSTriplet(parser->expat_parser, prefixes);
    register_callbacks(self);
    PyObject_GC_Track(self);
    return self;
}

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
    // The hidden parser's only reference that can close a cycle: its intern dictionary.
    if (self->core != nullptr)
        Py_VISIT(self->core->intern);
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
    Py_CLEAR(self->last_pair);
    Py_CLEAR(self->error);
    if (self->state != State::closed)
        self->state = State::reported;
    finish(self, self->state);
    return 0;
}

void eventparser_dealloc(PyObject *op) noexcept {
    PyObject_GC_UnTrack(op);
    eventparser_clear(op);
    PyObject_GC_Del(op);
}

PyDoc_STRVAR(feed__doc__, "feed($self, data, /)\n--\n\nFeed a str or bytes-like piece of the document.");
PyDoc_STRVAR(close__doc__, "close($self, /)\n--\n\nEnd the document.");
PyDoc_STRVAR(read_events__doc__,
             "read_events($self, /)\n--\n\n"
             "Return an iterator over the (event, value) pairs produced so far, removing them\n"
             "as it goes.");

PyMethodDef eventparser_methods[] = {
    {"feed", eventparser_feed, METH_O, feed__doc__},
    {"close", eventparser_close, METH_NOARGS, close__doc__},
    {"read_events", eventparser_read_events, METH_NOARGS, read_events__doc__},
    {nullptr, nullptr, 0, nullptr},
};

PyDoc_STRVAR(eventparser__doc__,
             "EventParser(events=('start', 'end'), *, encoding=None, namespace_separator=None,\n"
             "            intern=<unrepresentable>, ordered_attributes=False,\n"
             "            specified_attributes=False, namespace_prefixes=False,\n"
             "            billion_laughs_maximum_amplification=None,\n"
             "            billion_laughs_activation_threshold=None,\n"
             "            alloc_tracker_maximum_amplification=None,\n"
             "            alloc_tracker_activation_threshold=None, lazy_attributes=False,\n"
             "            reparse_deferral=True)\n--\n\n"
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

// ---------------------------------------------------------------------------------------
// iterparse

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
        if (parser->core == nullptr)
            return feed_events(parser, data) == 0;  // refused the same way
        self->chunk_data = text_input(parser->core, data, &self->chunk_len);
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
    return run_expat(as_events(self->parser), false, [=](xmlparser_object *core) noexcept {
               return parse_pieces(core, data, len, 0);
           }) == 0;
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
                            "cannot advance an iterparse() iterator from inside its own read()");
            return nullptr;
        }
        self->reading = true;
        const bool fed = self->chunk != nullptr ? feed_slice(self) : read_more(self);
        self->reading = false;
        if (!fed) {
            // The source failed: the document ends here, with the source's error.
            if (parser->state == State::open)
                finish(parser, State::reported);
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
    .tp_iternext = iterparse_next,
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

bool init_event_types() noexcept {
    if (PyType_Ready(&eventparser_type) < 0 || PyType_Ready(&eventreader_type) < 0 ||
        PyType_Ready(&iterparse_type) < 0)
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
