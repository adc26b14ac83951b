// tagwire_record_callbacks.cpp: the Expat callbacks of a record stream, which build each
// element's value inside a record as its markup is parsed, and queue a record's value when
// its end tag is. Outside a record (records() only) they cost the tag filter's test and
// nothing else.
#include <cassert>
#include <cstring>

#include "tagwire_event_record.h"

namespace tagwire {

namespace {

constexpr Py_ssize_t max_frames = PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(RecordFrame));

eventparser_object *stream_of(void *user_data) noexcept {
    return static_cast<eventparser_object *>(user_data);
}

bool grow_frames(RecordBuilder *b) noexcept {
    if (b->frames_size > max_frames / 2)
        return false;
    const Py_ssize_t size = b->frames_size * 2;
    auto *grown = static_cast<RecordFrame *>(
        PyMem_Realloc(b->frames, static_cast<size_t>(size) * sizeof(RecordFrame)));
    if (grown == nullptr)
        return false;
    b->frames = grown;
    b->frames_size = size;
    return true;
}

// ---------------------------------------------------------------------------------------
// Values

// A key met again in the same dict: its values are gathered in a list, in document order.
bool gather(PyObject *dict, PyObject *key, PyObject *there, PyObject *value) noexcept {
    if (PyList_CheckExact(there))
        return PyList_Append(there, value) == 0;
    PyObject *list = PyList_New(2);
    if (list == nullptr)
        return false;
    Py_INCREF(there);
    Py_INCREF(value);
    PyList_SET_ITEM(list, 0, there);
    PyList_SET_ITEM(list, 1, value);
    const int status = PyDict_SetItem(dict, key, list);
    Py_DECREF(list);
    return status == 0;
}

// Puts value (taken over) under key in *item, which is made when it is null: a new key
// takes the value itself, or a list of it where force_list names the key; a key met before
// gathers its values. False with the error set.
bool put(RecordBuilder *b, PyObject **item, PyObject *key, PyObject *value) noexcept {
    OwnedRef owned = OwnedRef::steal(value);
    if (*item == nullptr && (*item = PyDict_New()) == nullptr)
        return false;
    PyObject *dict = *item;
    if (!b->force_all && b->force_names == nullptr) {
        // One lookup for the common case, a key not met before.
        const Py_ssize_t before = PyDict_GET_SIZE(dict);
        PyObject *there = PyDict_SetDefault(dict, key, value);
        if (there == nullptr)
            return false;
        return PyDict_GET_SIZE(dict) != before || gather(dict, key, there, value);
    }
    PyObject *there = PyDict_GetItemWithError(dict, key);
    if (there != nullptr)
        return gather(dict, key, there, value);
    if (PyErr_Occurred())
        return false;
    const int forced = b->force_all ? 1 : PySet_Contains(b->force_names, key);
    if (forced < 0)
        return false;
    if (forced) {
        PyObject *list = PyList_New(1);
        if (list == nullptr)
            return false;
        PyList_SET_ITEM(list, 0, owned.release());
        owned = OwnedRef::steal(list);
    }
    return PyDict_SetItem(dict, key, owned.get()) == 0;
}

// The code point of the UTF-8 character that starts at p (Expat hands out valid UTF-8).
Py_UCS4 code_point(const unsigned char *p, int *size) noexcept {
    const unsigned c = p[0];
    if (c < 0x80) {
        *size = 1;
        return c;
    }
    if (c < 0xE0) {
        *size = 2;
        return ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    }
    if (c < 0xF0) {
        *size = 3;
        return ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    }
    *size = 4;
    return ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
}

// Narrows [*begin, *end) of the UTF-8 text at s to what str.strip() keeps: the white space
// it removes is that of the interpreter's own table, beyond ASCII too (U+00A0, U+3000, ...).
void strip_bounds(const char *s, size_t *begin, size_t *end) noexcept {
    const auto *u = reinterpret_cast<const unsigned char *>(s);
    size_t b = *begin;
    size_t e = *end;
    while (b < e) {
        int size;
        if (!Py_UNICODE_ISSPACE(code_point(u + b, &size)))
            break;
        b += static_cast<size_t>(size);
    }
    while (e > b) {
        size_t start = e - 1;
        while (start > b && (u[start] & 0xC0) == 0x80)
            start--;
        int size;
        if (!Py_UNICODE_ISSPACE(code_point(u + start, &size)))
            break;
        e = start;
    }
    *begin = b;
    *end = e;
}

// The text of the element whose own text began at start, taken off the builder's text, as a
// new str; null without an error when it has none (none at all, or only white space that
// strip_whitespace removes).
PyObject *take_text(RecordBuilder *b, Py_ssize_t start) noexcept {
    const char *data = b->text.data;
    size_t begin = static_cast<size_t>(start);
    size_t end = static_cast<size_t>(b->text.used);
    b->text.used = start;  // the bytes stay where they are until the next text
    if (b->strip)
        strip_bounds(data, &begin, &end);
    return begin == end ? nullptr : conv_text(data + begin, end - begin);
}

// The value of the element of frame, which ends: its text, or None, or its dict with the
// text last. Takes over the frame's item; null with the error set.
PyObject *value_of(RecordBuilder *b, const RecordFrame &frame) noexcept {
    OwnedRef item = OwnedRef::steal(frame.item);
    PyObject *text = take_text(b, frame.text_start);
    if (text == nullptr && PyErr_Occurred())
        return nullptr;
    if (!item) {
        if (text != nullptr)
            return text;
        Py_RETURN_NONE;
    }
    PyObject *dict = item.release();
    if (text != nullptr && !put(b, &dict, b->text_key, text)) {
        Py_DECREF(dict);
        return nullptr;
    }
    return dict;
}

// The dict that a new element starts with: its attributes, then its namespace declarations;
// null without an error for an element with neither.
PyObject *start_item(eventparser_object *self, const XML_Char **atts) noexcept {
    RecordBuilder *b = self->builder;
    OwnedRef item;
    if (atts[0] != nullptr && attribute_count(self->core, atts) > 0) {
        item = OwnedRef::steal(convert_attributes(self->core, atts));
        if (!item)
            return nullptr;
    }
    if (b->declarations == nullptr)
        return item.release();
    OwnedRef declarations = OwnedRef::steal(b->declarations);
    b->declarations = nullptr;
    if (!item && !(item = OwnedRef::steal(PyDict_New())))
        return nullptr;
    if (PyDict_SetItem(item.get(), b->xmlns_key, declarations.get()) < 0)
        return nullptr;
    return item.release();
}

// ---------------------------------------------------------------------------------------
// Expat's callbacks

void XMLCALL on_start(void *user_data, const XML_Char *name, const XML_Char **atts) noexcept {
    eventparser_object *self = stream_of(user_data);
    if (self->state != State::open || !depth_allowed(self, name))
        return;
    RecordBuilder *b = self->builder;
    if (b->open == 0) {
        // Outside a record the filter decides on Expat's bytes, before any conversion, and
        // the declarations of an element left out go with it.
        if (!tag_matches(self->tags, name)) {
            Py_CLEAR(b->declarations);
            return;
        }
        if (self->record_positions)
            self->text_at = here(self);
    }
    if (b->open == b->frames_size && !grow_frames(b)) {
        PyErr_NoMemory();
        fail(self);
        return;
    }
    OwnedRef key = OwnedRef::steal(name_intern(self->core, name));
    if (!key) {
        fail(self);
        return;
    }
    PyObject *item = start_item(self, atts);
    if (item == nullptr && PyErr_Occurred()) {
        fail(self);
        return;
    }
    b->frames[b->open++] = {item, key.release(), b->text.used};
}

void XMLCALL on_end(void *user_data, const XML_Char *) noexcept {
    eventparser_object *self = stream_of(user_data);
    if (self->max_depth >= 0)
        self->depth--;
    if (self->state != State::open)
        return;
    RecordBuilder *b = self->builder;
    if (b->open == 0)
        return;  // outside a record
    const RecordFrame frame = b->frames[--b->open];
    OwnedRef key = OwnedRef::steal(frame.key);
    PyObject *value = value_of(b, frame);
    if (b->open == 0) {
        push(self, record_value, value);  // the record is complete
        return;
    }
    if (value == nullptr || !put(b, &b->frames[b->open - 1].item, key.get(), value))
        fail(self);
}

void XMLCALL on_text(void *user_data, const XML_Char *data, int len) noexcept {
    eventparser_object *self = stream_of(user_data);
    if (self->state != State::open || self->builder->open == 0)
        return;
    TextBuffer &text = self->builder->text;
    if (!text.make_room(len)) {
        fail(self);
        return;
    }
    text.append(data, len);
}

void XMLCALL on_comment(void *user_data, const XML_Char *data) noexcept {
    eventparser_object *self = stream_of(user_data);
    if (self->state != State::open || self->builder->open == 0)
        return;
    RecordBuilder *b = self->builder;
    size_t begin = 0;
    size_t end = std::strlen(data);
    if (b->strip)
        strip_bounds(data, &begin, &end);
    // A comment is kept even when nothing of it is left.
    PyObject *value = conv_text(data + begin, end - begin);
    if (value == nullptr || !put(b, &b->frames[b->open - 1].item, b->comment_key, value))
        fail(self);
}

void XMLCALL on_start_ns(void *user_data, const XML_Char *prefix, const XML_Char *uri) noexcept {
    eventparser_object *self = stream_of(user_data);
    if (self->state != State::open)
        return;
    // Kept for the start tag that follows, which may begin a record.
    RecordBuilder *b = self->builder;
    if (b->declarations == nullptr && (b->declarations = PyDict_New()) == nullptr) {
        fail(self);
        return;
    }
    OwnedRef key;
    if (prefix == nullptr)
        key = OwnedRef::borrow(empty_prefix);
    else
        key = OwnedRef::steal(string_intern(self->core, prefix));
    if (!key) {
        fail(self);
        return;
    }
    OwnedRef value = OwnedRef::steal(uri != nullptr ? string_intern(self->core, uri)
                                                    : (Py_INCREF(Py_None), Py_None));
    if (!value || PyDict_SetItem(b->declarations, key.get(), value.get()) < 0)
        fail(self);
}

}  // namespace

void register_record_callbacks(eventparser_object *self, bool forbid_dtd, bool forbid_entities,
                               bool namespaces) noexcept {
    RecordBuilder *b = self->builder;
    xmlparser_object *core = self->core;
    // Records need a filter, the whole document none.
    assert(b->whole == (self->tags == nullptr));
    core->attribute_prefix = b->prefix_utf8;
    core->attribute_prefix_len = b->prefix_len;
    XML_Parser parser = core->expat_parser;
    XML_SetUserData(parser, self);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    if (b->comment_key != nullptr)
        XML_SetCommentHandler(parser, on_comment);
    if (namespaces)
        XML_SetStartNamespaceDeclHandler(parser, on_start_ns);
    register_refusals(parser, forbid_dtd, forbid_entities);
}

bool end_of_records(eventparser_object *self) noexcept {
    RecordBuilder *b = self->builder;
    if (!b->whole)
        return true;
    // The document's frame holds the root element, since the document ended well.
    assert(b->open == 1 && b->frames[0].item != nullptr);
    PyObject *value = b->frames[0].item;
    b->frames[0].item = nullptr;
    b->open = 0;
    return push(self, record_value, value);
}

}  // namespace tagwire
