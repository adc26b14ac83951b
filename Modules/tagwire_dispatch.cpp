// tagwire_dispatch.cpp: Expat's callbacks into Python handlers: the handler attributes,
// the shared delivery protocol and its trampolines, the character-data buffer and
// content models.
#include <cassert>
#include <climits>
#include <cstring>

#include "tagwire_internal.h"

using tagwire::OwnedRef;
using tagwire::RecursionGuard;
using tagwire::ThreadClaim;
namespace compat = tagwire::compat;

namespace {

int XMLCALL error_external_entity_ref_handler(XML_Parser, const XML_Char *, const XML_Char *,
                                              const XML_Char *, const XML_Char *) noexcept {
    return 0;
}

// After any failure in event delivery: no handler is called again for this parse, and an
// external entity met later ends the parse with Expat's own error.
void flag_error(xmlparser_object *self) noexcept {
    clear_handlers(self);
    XML_SetExternalEntityRefHandler(self->expat_parser, error_external_entity_ref_handler);
}

}  // namespace

void abort_parse(xmlparser_object *self) noexcept {
    if (self->hidden) {
        stop_event_stream(self);
        return;
    }
    XML_StopParser(self->expat_parser, XML_FALSE);
    flag_error(self);
}

namespace {

// Calls handler with args[0..nargs); args[-1] must be writable scratch for the callee. A
// failure gets the traceback entry naming the event. Keeps the handler alive for the call,
// since the handler may replace its own slot.
PyObject *call_with_frame(xmlparser_object *self, HandlerIndex i, PyObject *handler,
                          PyObject *const *args, size_t nargs) noexcept {
    Py_INCREF(handler);
    self->in_callback = 1;
    PyObject *result =
        PyObject_Vectorcall(handler, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result == nullptr) {
        const handler_info &row = handler_table[static_cast<int>(i)];
        compat::traceback_add(row.event, source_path, row.line);
    }
    self->in_callback = 0;
    Py_DECREF(handler);
    return result;
}

// The converted arguments of one event, with a scratch slot before them for the callee.
template <size_t N>
class EventArgs {
public:
    EventArgs() noexcept = default;
    EventArgs(const EventArgs &) = delete;
    EventArgs &operator=(const EventArgs &) = delete;
    ~EventArgs() { clear(); }

    // Runs each maker in order, stopping at the first that fails; false if one failed.
    template <typename... Make>
    bool fill(Make &&...make) noexcept {
        static_assert(sizeof...(Make) == N);
        return convert_in_order(buf_ + 1, make...);
    }
    PyObject **items() noexcept { return buf_ + 1; }
    void set(size_t i, PyObject *value) noexcept { buf_[i + 1] = value; }
    void clear() noexcept {
        for (size_t i = 1; i <= N; i++)
            Py_CLEAR(buf_[i]);
    }

private:
    PyObject *buf_[N + 1] = {};
};

// What every event checks first, before any conversion: a handler is set, no error is
// pending, and text buffered before this event has been delivered.
template <HandlerIndex I>
bool begin(xmlparser_object *self) noexcept {
    return slot(self, I) != nullptr && !PyErr_Occurred() && flush_character_buffer(self) >= 0;
}

// Calls the handler of slot I with args. Its slot may have been emptied by a handler that
// the flush ran; then the event is not delivered. Returns the handler's result or null.
template <HandlerIndex I, size_t N>
PyObject *invoke(xmlparser_object *self, EventArgs<N> &args) noexcept {
    PyObject *handler = slot(self, I);
    if (handler == nullptr)
        return nullptr;
    PyObject *result = call_with_frame(self, I, handler, args.items(), N);
    args.clear();
    if (result == nullptr)
        abort_parse(self);
    return result;
}

// The whole protocol of an ordinary event: checks, conversions in order, the call.
template <HandlerIndex I, typename... Make>
PyObject *deliver(xmlparser_object *self, Make &&...make) noexcept {
    if (!begin<I>(self))
        return nullptr;
    EventArgs<sizeof...(Make)> args;
    if (!args.fill(make...)) {
        flag_error(self);
        return nullptr;
    }
    return invoke<I>(self, args);
}

// Argument makers: each returns a new reference, or null with the error set.
auto interned(xmlparser_object *self, const XML_Char *s) noexcept {
    return [=]() noexcept { return string_intern(self, s); };
}
auto text(const XML_Char *s) noexcept {
    return [=]() noexcept { return conv_string_to_unicode(s); };
}
auto counted(const XML_Char *s, int len) noexcept {
    return [=]() noexcept { return conv_sized_string_to_unicode(s, len); };
}
auto integer(int value) noexcept {
    return [=]() noexcept { return PyLong_FromLong(value); };
}

// The two events whose result goes back to Expat: its low 32 bits, 0 when nothing was
// called. A result that is no integer leaves its error pending and returns -1 (go on).
int int_result(PyObject *result) noexcept {
    if (result == nullptr)
        return 0;
    const long value = PyLong_AsLong(result);
    Py_DECREF(result);
    return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long>(value)));
}

void drop(PyObject *result) noexcept { Py_XDECREF(result); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Handler attributes

PyObject *xmlparse_handler_getter(PyObject *op, void *closure) noexcept {
    const auto i = static_cast<int>(static_cast<handler_info *>(closure) - handler_table);
    assert(i >= 0 && i < handler_count);
    PyObject *handler = as_parser(op)->handlers[i];
    if (handler == nullptr)
        Py_RETURN_NONE;
    Py_INCREF(handler);
    return handler;
}

int xmlparse_handler_setter(PyObject *op, PyObject *value, void *closure) noexcept {
    xmlparser_object *self = as_parser(op);
    const auto *info = static_cast<handler_info *>(closure);
    const auto i = static_cast<int>(info - handler_table);
    assert(i >= 0 && i < handler_count);
    if (value == nullptr)
        return raise_cannot_delete();

    // Text buffered so far belongs to the character handler that is being replaced.
    if (i == static_cast<int>(HandlerIndex::CharacterData) && flush_character_buffer(self) < 0)
        return -1;
    PyObject *old = self->handlers[i];
    if (value == Py_None) {
        self->handlers[i] = nullptr;
        unset_expat_handler(self, i);
    } else {
        Py_INCREF(value);
        self->handlers[i] = value;
        set_expat_handler(self, i, info->handler);
        row_registered(self, i);
    }
    // Last: dropping the old handler can run its finaliser, which may assign again.
    Py_XDECREF(old);
    return 0;
}

void register_handlers(xmlparser_object *self) noexcept {
    for (int i = 0; i < handler_count; i++) {
        if (self->handlers[i] != nullptr)
            set_expat_handler(self, i, handler_table[i].handler);
        else if (!is_default_row(i))
            set_expat_handler(self, i, nullptr);
    }
    // Neither default row has a handler: no callback, and internal entities expanded.
    if (self->handlers[default_row] == nullptr && self->handlers[expand_row] == nullptr)
        set_expat_handler(self, expand_row, nullptr);
}

void clear_handlers(xmlparser_object *self) noexcept {
    if (self->handlers == nullptr)
        return;
    for (int i = 0; i < handler_count; i++) {
        PyObject *old = self->handlers[i];
        self->handlers[i] = nullptr;
        unset_expat_handler(self, i);
        Py_XDECREF(old);
    }
}

// ---------------------------------------------------------------------------------------
// The trampolines of ordinary events

void XMLCALL my_EndElementHandler(void *user_data, const XML_Char *name) noexcept {
    auto *self = as_parser(user_data);
    drop(deliver<HandlerIndex::EndElement>(self, interned(self, name)));
}

void XMLCALL my_ProcessingInstructionHandler(void *user_data, const XML_Char *target,
                                             const XML_Char *data) noexcept {
    auto *self = as_parser(user_data);
    drop(deliver<HandlerIndex::ProcessingInstruction>(self, interned(self, target), text(data)));
}

void XMLCALL my_UnparsedEntityDeclHandler(void *user_data, const XML_Char *entity_name,
                                          const XML_Char *base, const XML_Char *system_id,
                                          const XML_Char *public_id,
                                          const XML_Char *notation_name) noexcept {
    auto *self = as_parser(user_data);
    drop(deliver<HandlerIndex::UnparsedEntityDecl>(
        self, interned(self, entity_name), interned(self, base), interned(self, system_id),
        interned(self, public_id), interned(self, notation_name)));
}

void XMLCALL my_NotationDeclHandler(void *user_data, const XML_Char *notation_name,
                                    const XML_Char *base, const XML_Char *system_id,
                                    const XML_Char *public_id) noexcept {
    auto *self = as_parser(user_data);
    drop(deliver<HandlerIndex::NotationDecl>(self, interned(self, notation_name),
                                             interned(self, base), interned(self, system_id),
                                             interned(self, public_id)));
}

void XMLCALL my_StartNamespaceDeclHandler(void *user_data, const XML_Char *prefix,
                                          const XML_Char *uri) noexcept {
    auto *self = as_parser(user_data);
    drop(deliver<HandlerIndex::StartNamespaceDecl>(self, interned(self, prefix),
                                                   interned(self, uri)));
}

void XMLCALL my_EndNamespaceDeclHandler(void *user_data, const XML_Char *prefix) noexcept {
    auto *self = as_parser(user_data);
    drop(deliver<HandlerIndex::EndNamespaceDecl>(self, interned(self, prefix)));
}

void XMLCALL my_CommentHandler(void *user_data, const XML_Char *data) noexcept {
    drop(deliver<HandlerIndex::Comment>(as_parser(user_data), text(data)));
}

void XMLCALL my_StartCdataSectionHandler(void *user_data) noexcept {
    drop(deliver<HandlerIndex::StartCdataSection>(as_parser(user_data)));
}

void XMLCALL my_EndCdataSectionHandler(void *user_data) noexcept {
    drop(deliver<HandlerIndex::EndCdataSection>(as_parser(user_data)));
}

void XMLCALL my_DefaultHandler(void *user_data, const XML_Char *s, int len) noexcept {
    drop(deliver<HandlerIndex::Default>(as_parser(user_data), counted(s, len)));
}

void XMLCALL my_DefaultHandlerExpandHandler(void *user_data, const XML_Char *s,
                                            int len) noexcept {
    drop(deliver<HandlerIndex::DefaultHandlerExpand>(as_parser(user_data), counted(s, len)));
}

int XMLCALL my_NotStandaloneHandler(void *user_data) noexcept {
    return int_result(deliver<HandlerIndex::NotStandalone>(as_parser(user_data)));
}

int XMLCALL my_ExternalEntityRefHandler(XML_Parser parser, const XML_Char *context,
                                        const XML_Char *base, const XML_Char *system_id,
                                        const XML_Char *public_id) noexcept {
    auto *self = as_parser(XML_GetUserData(parser));
    return int_result(deliver<HandlerIndex::ExternalEntityRef>(
        self, text(context), interned(self, base), interned(self, system_id),
        interned(self, public_id)));
}

void XMLCALL my_StartDoctypeDeclHandler(void *user_data, const XML_Char *doctype_name,
                                        const XML_Char *sysid, const XML_Char *pubid,
                                        int has_internal_subset) noexcept {
    auto *self = as_parser(user_data);
    self->doctype_reported = true;
    drop(deliver<HandlerIndex::StartDoctypeDecl>(self, interned(self, doctype_name),
                                                 interned(self, sysid), interned(self, pubid),
                                                 integer(has_internal_subset)));
}

void XMLCALL my_EndDoctypeDeclHandler(void *user_data) noexcept {
    drop(deliver<HandlerIndex::EndDoctypeDecl>(as_parser(user_data)));
}

void XMLCALL my_EntityDeclHandler(void *user_data, const XML_Char *entity_name,
                                  int is_parameter_entity, const XML_Char *value,
                                  int value_length, const XML_Char *base,
                                  const XML_Char *system_id, const XML_Char *public_id,
                                  const XML_Char *notation_name) noexcept {
    auto *self = as_parser(user_data);
    drop(deliver<HandlerIndex::EntityDecl>(
        self, interned(self, entity_name), integer(is_parameter_entity),
        counted(value, value_length), interned(self, base), interned(self, system_id),
        interned(self, public_id), interned(self, notation_name)));
}

void XMLCALL my_XmlDeclHandler(void *user_data, const XML_Char *version,
                               const XML_Char *encoding, int standalone) noexcept {
    drop(deliver<HandlerIndex::XmlDecl>(as_parser(user_data), text(version), text(encoding),
                                        integer(standalone)));
}

void XMLCALL my_AttlistDeclHandler(void *user_data, const XML_Char *elname,
                                   const XML_Char *attname, const XML_Char *att_type,
                                   const XML_Char *dflt, int isrequired) noexcept {
    auto *self = as_parser(user_data);
    drop(deliver<HandlerIndex::AttlistDecl>(self, interned(self, elname),
                                            interned(self, attname), text(att_type),
                                            text(dflt), integer(isrequired)));
}

void XMLCALL my_SkippedEntityHandler(void *user_data, const XML_Char *entity_name,
                                     int is_parameter_entity) noexcept {
    auto *self = as_parser(user_data);
    drop(deliver<HandlerIndex::SkippedEntity>(self, interned(self, entity_name),
                                              integer(is_parameter_entity)));
}

// ---------------------------------------------------------------------------------------
// Element starts

namespace {

// Converts Expat's name/value array into a dict, or a flat list in document order.
PyObject *build_attributes(xmlparser_object *self, const XML_Char **atts, int count) noexcept {
    if (self->ordered_attributes) {
        OwnedRef list = OwnedRef::steal(PyList_New(count));
        if (!list)
            return nullptr;
        for (int i = 0; i < count; i++) {
            PyObject *item = (i % 2 == 0) ? attribute_name_intern(self, atts[i])
                                          : conv_string_to_unicode(atts[i]);
            if (item == nullptr)
                return nullptr;
            PyList_SET_ITEM(list.get(), i, item);
        }
        return list.release();
    }
    OwnedRef dict = OwnedRef::steal(compat::new_presized_dict(count / 2));
    if (!dict)
        return nullptr;
    for (int i = 0; i < count; i += 2) {
        OwnedRef name = OwnedRef::steal(attribute_name_intern(self, atts[i]));
        if (!name)
            return nullptr;
        OwnedRef value = OwnedRef::steal(conv_string_to_unicode(atts[i + 1]));
        if (!value || PyDict_SetItem(dict.get(), name.get(), value.get()) < 0)
            return nullptr;
    }
    return dict.release();
}

}  // namespace

int attribute_count(xmlparser_object *self, const XML_Char **atts) noexcept {
    if (self->specified_attributes)
        return XML_GetSpecifiedAttributeCount(self->expat_parser);
    int count = 0;
    while (atts[count] != nullptr)
        count += 2;
    return count;
}

PyObject *convert_attributes(xmlparser_object *self, const XML_Char **atts) noexcept {
    return build_attributes(self, atts, attribute_count(self, atts));
}

StartConversion convert_start(xmlparser_object *self, const XML_Char *name,
                              const XML_Char **atts, PyObject **element, PyObject **attributes,
                              bool lazy) noexcept {
    *element = nullptr;
    *attributes = lazy ? lazy_attributes(self, atts) : convert_attributes(self, atts);
    if (*attributes == nullptr)
        return StartConversion::attributes_failed;
    *element = name_intern(self, name);
    if (*element == nullptr) {
        Py_CLEAR(*attributes);
        return StartConversion::name_failed;
    }
    return StartConversion::done;
}

void XMLCALL my_StartElementHandler(void *user_data, const XML_Char *name,
                                    const XML_Char **atts) noexcept {
    auto *self = as_parser(user_data);
    if (!begin<HandlerIndex::StartElement>(self))
        return;
    // Read the settings after the flush: the character handler may have changed them.
    PyObject *element;
    PyObject *attributes;
    switch (convert_start(self, name, atts, &element, &attributes)) {
    case StartConversion::attributes_failed:
        flag_error(self);
        return;
    case StartConversion::name_failed:
        // The handlers stay set; the pending error ends the parse.
        return;
    case StartConversion::done:
        break;
    }
    EventArgs<2> args;
    args.set(0, element);
    args.set(1, attributes);
    drop(invoke<HandlerIndex::StartElement>(self, args));
}

// ---------------------------------------------------------------------------------------
// Character data and its buffer

namespace {

// Delivers len bytes of text to the character handler: 0 when delivered or when there is
// no handler to deliver to, -1 on failure with the error set.
int call_character_handler(xmlparser_object *self, const XML_Char *data, int len) noexcept {
    if (slot(self, HandlerIndex::CharacterData) == nullptr)
        return 0;
    EventArgs<1> args;
    PyObject *value = conv_sized_string_to_unicode(data, len);
    if (value == nullptr) {
        flag_error(self);
        return -1;
    }
    args.set(0, value);
    // Decoding may have run a finaliser that removed the handler.
    PyObject *handler = slot(self, HandlerIndex::CharacterData);
    if (handler == nullptr)
        return 0;
    PyObject *result = call_with_frame(self, HandlerIndex::CharacterData, handler, args.items(), 1);
    args.clear();
    if (result == nullptr) {
        abort_parse(self);
        return -1;
    }
    Py_DECREF(result);
    return 0;
}

}  // namespace

int flush_character_buffer(xmlparser_object *self) noexcept {
    // While a flush delivers, the text in the buffer is already on its way: a handler that
    // changes the buffer settings or the character handler must not deliver it twice.
    TextBuffer &buffer = self->buffer;
    if (buffer.data == nullptr || buffer.used == 0 || self->flushing)
        return 0;
    // A setter's flush in one thread while another is inside a feeding call (its ParseFile
    // reading the next block, say) would empty the buffer under the text that call adds.
    ThreadClaim &claim = self->root->claim;
    if (!claim.enter()) {
        PyErr_Format(PyExc_RuntimeError, "cannot deliver the buffered text of a parser %s",
                     busy_reason(self, true));
        return -1;
    }
    self->flushing = true;
    const int rc = call_character_handler(self, buffer.data, static_cast<int>(buffer.used));
    self->flushing = false;
    self->buffer.used = 0;
    claim.leave();
    return rc;
}

void XMLCALL my_CharacterDataHandler(void *user_data, const XML_Char *data, int len) noexcept {
    auto *self = as_parser(user_data);
    if (PyErr_Occurred())
        return;
    if (self->buffer.data != nullptr && !self->buffer.fits(len)) {
        if (flush_character_buffer(self) < 0)
            return;
        if (slot(self, HandlerIndex::CharacterData) == nullptr)
            return;
    }
    // The flush may have switched buffering off or resized the buffer: read both again.
    if (self->buffer.data == nullptr) {
        call_character_handler(self, data, len);
        return;
    }
    if (len > self->buffer.size) {
        call_character_handler(self, data, len);
        self->buffer.used = 0;
        return;
    }
    self->buffer.append(data, len);
}

PyObject *xmlparse_buffer_text_getter(PyObject *op, void *) noexcept {
    return PyBool_FromLong(as_parser(op)->buffer.data != nullptr);
}

int xmlparse_buffer_text_setter(PyObject *op, PyObject *value, void *) noexcept {
    xmlparser_object *self = as_parser(op);
    if (value == nullptr)
        return raise_cannot_delete();
    const int on = PyObject_IsTrue(value);
    if (on < 0)
        return -1;
    if (!on) {
        if (self->buffer.data != nullptr) {
            if (flush_character_buffer(self) < 0)
                return -1;
            self->buffer.release();
        }
        return 0;
    }
    if (self->buffer.data != nullptr)
        return 0;
    return self->buffer.allocate(self->buffer_size) ? 0 : -1;
}

PyObject *xmlparse_buffer_size_getter(PyObject *op, void *) noexcept {
    return PyLong_FromLong(as_parser(op)->buffer_size);
}

int xmlparse_buffer_size_setter(PyObject *op, PyObject *value, void *) noexcept {
    xmlparser_object *self = as_parser(op);
    if (value == nullptr)
        return raise_cannot_delete();
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "buffer_size must be an integer");
        return -1;
    }
    const long size = PyLong_AsLong(value);
    if (size <= 0) {
        if (size == -1 && PyErr_Occurred())
            return -1;
        PyErr_SetString(PyExc_ValueError, "buffer_size must be greater than zero");
        return -1;
    }
    if (size == self->buffer_size)
        return 0;
    if (size > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "buffer_size must not be greater than %i", INT_MAX);
        return -1;
    }
    if (self->buffer.data != nullptr) {
        if (flush_character_buffer(self) < 0)
            return -1;
        self->buffer.release();
    }
    if (!self->buffer.allocate(size))
        return -1;
    self->buffer_size = static_cast<int>(size);
    return 0;
}

PyObject *xmlparse_buffer_used_getter(PyObject *op, void *) noexcept {
    return PyLong_FromSsize_t(as_parser(op)->buffer.used);
}

// ---------------------------------------------------------------------------------------
// Element declarations and content models

namespace {

// Hands the model back to Expat on every path out of the callback.
class ContentModelGuard {
public:
    ContentModelGuard(XML_Parser parser, XML_Content *model) noexcept
        : parser_(parser), model_(model) {}
    ContentModelGuard(const ContentModelGuard &) = delete;
    ContentModelGuard &operator=(const ContentModelGuard &) = delete;
    ~ContentModelGuard() { XML_FreeContentModel(parser_, model_); }

private:
    XML_Parser parser_;
    XML_Content *model_;
};

// (type, quantifier, name or None, children) for one node, depth first; the recursion
// guard turns a model nested too deeply into RecursionError instead of a stack overflow.
PyObject *convert_node(const XML_Content *model, int depth) noexcept {
    static const char where[] = " in conv_content_model";
    RecursionGuard guard(where);
    if (!guard.entered())
        return nullptr;
    if (!compat::within_recursion_limit(depth)) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        return nullptr;
    }
    OwnedRef children = OwnedRef::steal(PyTuple_New(static_cast<Py_ssize_t>(model->numchildren)));
    if (!children)
        return nullptr;
    for (unsigned int i = 0; i < model->numchildren; i++) {
        PyObject *child = convert_node(&model->children[i], depth + 1);
        if (child == nullptr)
            return nullptr;
        PyTuple_SET_ITEM(children.get(), i, child);
    }
    PyObject *name = conv_string_to_unicode(model->name);
    if (name == nullptr)
        return nullptr;
    return Py_BuildValue("(iiNN)", static_cast<int>(model->type), static_cast<int>(model->quant),
                         name, children.release());
}

PyObject *conv_content_model(const XML_Content *model) noexcept { return convert_node(model, 1); }

}  // namespace

void XMLCALL my_ElementDeclHandler(void *user_data, const XML_Char *name,
                                   XML_Content *model) noexcept {
    auto *self = as_parser(user_data);
    ContentModelGuard model_guard(self->expat_parser, model);
    drop(deliver<HandlerIndex::ElementDecl>(
        self, [=]() noexcept { return string_intern(self, name); },
        [=]() noexcept { return conv_content_model(model); }));
}
