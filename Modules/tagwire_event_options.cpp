// tagwire_event_options.cpp: an EventParser made from the keywords of the streams: the
// events asked for, the attribute and name shapes, and the steering options, checked and set
// on a new record; a record stream's builder (tagwire_record_options.cpp) takes the place of
// the events.
#include <memory>
#include <utility>

#include "tagwire_event_record.h"

using namespace tagwire;

namespace {


// The event mask of an events argument (null: the default); -1 with the error set.
long long event_mask(PyObject *events, bool namespaces) noexcept {
    if (events == nullptr)
        return default_events;
    // A str is itself iterable, so without this test "start" would be walked letter by letter and
    // fail with a puzzling unknown event 's'.
    if (PyUnicode_Check(events)) {
        PyErr_SetString(PyExc_TypeError, "events must be a sequence of event names, not a str");
        return -1;
    }
    OwnedRef it = OwnedRef::steal(PyObject_GetIter(events));
    if (!it)
        return -1;
    // Each name sets one bit, so repeats and order make no difference, and an empty iterable gives
    // 0, a valid mask that asks for no events.
    unsigned mask = 0;
    while (PyObject *item = PyIter_Next(it.get())) {
        // Takes over the reference from PyIter_Next, so each way out of this round releases it;
        // item stays valid until the round ends.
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
        // Not one of the interned objects, but perhaps an equal str, such as one built at run
        // time: compare by characters before refusing it.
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
        // The bit is the kind's place in event_kinds: "start" and "end" give 1 | 2 = 3, the same
        // as default_events, and "start-ns" at index 5 gives 32.
        mask |= 1u << e;
    }
    // PyIter_Next returns null both at the end and on failure; only a pending exception tells them
    // apart.
    if (PyErr_Occurred())
        return -1;
    return mask;
}

}  // namespace

eventparser_object *tagwire::make_event_parser(const char *fname, Arguments &values,
                                               RecordBuilder *builder) noexcept {
    // Owned here until the parser holds it.
    std::unique_ptr<RecordBuilder, void (*)(RecordBuilder *)> records(builder,
                                                                       free_record_builder);
    PyObject *separator = arg(values, Kw::namespace_separator);
    const long long mask = event_mask(arg(values, Kw::events), separator != nullptr && separator != Py_None);
    if (mask < 0)
        return nullptr;
    // The flag keywords, each taken by truth value (absent: off), in the table's order.
    int ordered, specified, prefixes, lazy, clark, positions, forbid_dtd, forbid_entities;
    const std::pair<Kw, int *> flags[] = {
        {Kw::ordered_attributes, &ordered}, {Kw::specified_attributes, &specified},
        {Kw::namespace_prefixes, &prefixes}, {Kw::lazy_attributes, &lazy},
        {Kw::clark_names, &clark},          {Kw::positions, &positions},
        {Kw::forbid_dtd, &forbid_dtd},      {Kw::forbid_entities, &forbid_entities},
    };
    for (const auto &[keyword, flag] : flags)
        if ((*flag = flag_of(arg(values, keyword))) < 0)
            return nullptr;
    // Record streams refuse entity declarations unless told not to, as the converter whose
    // values they build does.
    if (builder != nullptr && arg(values, Kw::forbid_entities) == nullptr)
        forbid_entities = 1;
    // A lazy mapping stands for a dict; a list in document order is another shape.
    if (lazy && ordered) {
        PyErr_Format(PyExc_ValueError,
                     "%s() takes lazy_attributes or ordered_attributes, not both", fname);
        return nullptr;
    }
    if (clark && !check_clark_separator(separator, prefixes))
        return nullptr;
    const Py_ssize_t max_depth = max_depth_of(arg(values, Kw::max_depth));
    if (max_depth < -1)
        return nullptr;
    const auto clark_separator =
        static_cast<char>(clark ? PyUnicode_READ_CHAR(separator, 0) : 0);
    OwnedRef core = OwnedRef::steal(create_parser(fname, arg(values, Kw::encoding), separator,
                                                  arg(values, Kw::intern)));
    if (!core)
        return nullptr;
    PyObject_GC_UnTrack(core.get());
    as_parser(core.get())->hidden = true;
    as_parser(core.get())->intern_private = arg(values, Kw::intern) == nullptr;
    // Made once the separator is known good: the filter matches names as Expat forms them.
    PyObject *tag = arg(values, Kw::tag);
    TagFilter *tags = nullptr;
    if (tag != nullptr && tag != Py_None) {
        const bool namespaces = separator != nullptr && separator != Py_None;
        const char separator_byte =
            namespaces && PyUnicode_GET_LENGTH(separator) == 1
                ? static_cast<char>(PyUnicode_READ_CHAR(separator, 0))
                : '\0';
        tags = make_tag_filter(tag, {namespaces, separator_byte, prefixes != 0});
        if (tags == nullptr)
            return nullptr;
    }
    // Owned here until the parser holds it.
    std::unique_ptr<TagFilter, void (*)(TagFilter *)> filter(tags, free_tag_filter);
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
    self->open_names = nullptr;
    self->open_depth = 0;
    self->builder = records.release();
    if (self->builder != nullptr) {
        register_record_callbacks(self, forbid_dtd, forbid_entities, separator != nullptr &&
                                                                          separator != Py_None);
    } else if (!register_callbacks(self, forbid_dtd, forbid_entities)) {
        Py_DECREF(self);
        return nullptr;
    }
    PyObject_GC_Track(self);
    return self;
}
