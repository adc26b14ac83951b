// tagwire_event_callbacks.cpp: the Expat callbacks of an EventParser, which convert what
// Expat reports and queue it as events, steered by tag=, max_depth and the refusals; and the
// registration that gives Expat only the callbacks a stream needs.
#include <cassert>

#include "tagwire_event_record.h"

using namespace tagwire;

namespace {

eventparser_object *events_of(void *user_data) noexcept {
    return static_cast<eventparser_object *>(user_data);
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

// Keeps the name of an element whose start event is queued, for its end.
void open_element(eventparser_object *self, PyObject *element) noexcept {
    const Py_ssize_t depth = self->open_depth++;
    if (depth >= open_names_kept)
        return;
    OpenName &open = self->open_names[depth];
    // Plain strings only, as the name cache keeps them: they close no reference cycle.
    if (PyUnicode_CheckExact(element)) {
        Py_INCREF(element);
        open.name = element;
        intern_version(self->core, &open.version);
    } else {
        open.name = nullptr;
    }
}

// The name of the element that ends, as a new reference: its start's while the intern
// dictionary is unchanged, which is what interning it again would give.
PyObject *closed_element(eventparser_object *self, const XML_Char *name) noexcept {
    // Every end that reaches here had its start through open_element: a filter and the
    // state treat both alike.
    assert(self->open_depth > 0);
    const Py_ssize_t depth = --self->open_depth;
    if (depth < open_names_kept) {
        PyObject *kept = self->open_names[depth].name;
        if (kept != nullptr) {
            self->open_names[depth].name = nullptr;
            uint64_t version;
            if (intern_version(self->core, &version) && version == self->open_names[depth].version)
                return kept;
            Py_DECREF(kept);
        }
    }
    return name_intern(self->core, name);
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
    if (self->open_names != nullptr)
        open_element(self, element);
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
    if ((self->wanted & bit(Event::end)) == 0 || !flush_text(self))
        return;
    push(self, Event::end,
         self->open_names != nullptr ? closed_element(self, name) : name_intern(self->core, name));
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

}  // namespace

// Registers the callbacks of the events asked for and of the options given; the others
// stay null, so Expat skips what nobody reads.
bool tagwire::register_callbacks(eventparser_object *self, bool forbid_dtd, bool forbid_entities) noexcept {
    XML_Parser parser = self->core->expat_parser;
    XML_SetUserData(parser, self);
    const unsigned w = self->wanted;
    uint64_t version;
    if ((w & default_events) == default_events && self->core->intern != nullptr &&
        intern_version(self->core, &version)) {
        self->open_names = static_cast<OpenName *>(
            PyMem_Malloc(static_cast<size_t>(open_names_kept) * sizeof(OpenName)));
        if (self->open_names == nullptr) {
            PyErr_NoMemory();
            return false;
        }
    }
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
    return true;
}

void tagwire::release_open_names(eventparser_object *self) noexcept {
    OpenName *names = self->open_names;
    if (names == nullptr)
        return;
    const Py_ssize_t kept = self->open_depth < open_names_kept ? self->open_depth : open_names_kept;
    self->open_names = nullptr;
    self->open_depth = 0;
    for (Py_ssize_t i = 0; i < kept; i++)
        Py_XDECREF(names[i].name);
    PyMem_Free(names);
}

