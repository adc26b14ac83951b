// tagwire_parser.cpp: the parser object: construction, feeding, settings and queries,
// external-entity sub-parsers, and the garbage-collector hooks.
#include <cstring>

#include "tagwire_expat_api.h"
#include "tagwire_internal.h"

using tagwire::BufferView;
using tagwire::OwnedRef;
namespace compat = tagwire::compat;
namespace expat_api = tagwire::expat_api;

namespace {

// All of Expat's memory comes from the interpreter's object allocator, so every Expat
// call must be made holding the interpreter lock (it is never released).
const XML_Memory_Handling_Suite expat_memory_suite = {PyObject_Malloc, PyObject_Realloc,
                                                      PyObject_Free};

// Starting size for the character buffer of a new parser. A sub-parser overwrites it with its
// creator's current size.
constexpr int default_buffer_size = 8192;
// 1 << 20 is 1048576, well inside int's range, so the casts to int in parse_pieces can't overflow.
// The same figure is the input budget signal_raised allows between two signal checks.
constexpr Py_ssize_t max_parse_piece = 1 << 20;  // Expat takes 32-bit lengths
// ParseFile uses this one size for the area it asks Expat for, for the argument to read() and for
// the largest result it accepts. The three must agree, because the copy into the area relies on
// them.
constexpr int file_block_size = 2048;


// Salts a new parser's hash tables with the interpreter's per-process secret, which also
// spares Expat drawing a salt of its own from the system (a getrandom call) for every
// parser: a tenth or more of creating one and parsing a 1 KB document. Expat's older call
// takes one unsigned long: the secret's two halves are folded into it. A salt of 0 leaves
// Expat to draw one.
void salt_hash_tables(XML_Parser parser) noexcept {
    const auto *secret = static_cast<const uint8_t *>(compat::hash_secret());
    if (expat_api::present(expat_api::set_hash_salt_16_bytes)) {
        expat_api::set_hash_salt_16_bytes(parser, secret);
        return;
    }
    uint64_t halves[2];
    std::memcpy(halves, secret, sizeof(halves));
    TAGWIRE_DEPRECATED_EXPAT_BEGIN
    XML_SetHashSalt(parser, static_cast<unsigned long>(halves[0] ^ halves[1]));
    TAGWIRE_DEPRECATED_EXPAT_END
}

// The UTF-8 form of a str argument, refusing embedded NULs; null with the error set.
const char *utf8_argument(PyObject *text) noexcept {
    // Expat takes these strings as NUL-terminated, so a NUL inside would silently cut them short:
    // "a\0b" has size 3 but strlen 1 and is refused. The pointer returned belongs to the str
    // object and lasts only as long as it does.
    Py_ssize_t size;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 != nullptr && std::strlen(utf8) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    return utf8;
}

// A str-or-None argument: true with *out null for None (or absent), false with the error set.
bool optional_text(PyObject *arg, const char *fname, const char *displayname,
                   const char **out) noexcept {
    *out = nullptr;
    // The caller can't tell absence from failure by *out, which is null in both cases; only the
    // return value separates them.
    if (arg == nullptr || arg == Py_None)
        return true;
    if (!PyUnicode_Check(arg)) {
        compat::bad_argument(fname, displayname, "str or None", arg);
        return false;
    }
    *out = utf8_argument(arg);
    return *out != nullptr;
}

// Allocates an untracked parser whose every field holds a value deallocation accepts.
xmlparser_object *new_parser_object() noexcept {
    xmlparser_object *self = PyObject_GC_New(xmlparser_object, &xmlparser_type);
    if (self == nullptr)
        return nullptr;
    self->expat_parser = nullptr;
    self->parent = nullptr;
    self->ordered_attributes = 0;
    self->specified_attributes = 0;
    self->in_callback = 0;
    self->namespace_prefixes = 0;
    self->buffer.clear();
    self->buffer_size = default_buffer_size;
    // Expat turns deferral on by default wherever it has it.
    self->reparse_deferral_enabled = expat_api::present(expat_api::set_reparse_deferral);
    self->intern = nullptr;
    self->intern_versioned = false;
    self->handlers = nullptr;
    self->feeding = false;
    self->flushing = false;
    self->name_cache = nullptr;
    self->idle_callbacks = 0;
    self->feeding_descendants = 0;
    self->doctype_reported = false;
    self->doctype_armed = false;
    self->hidden = false;
    self->unchecked_input = 0;
    self->clark_separator = 0;
    self->attribute_prefix = nullptr;
    self->attribute_prefix_len = 0;
    self->empty_attributes = nullptr;
    self->intern_private = false;
    self->root = self;
    self->claim.clear();
    return self;
}

// Every slot starts null, meaning no handler. On failure the result is null with no exception set,
// so both callers raise MemoryError themselves.
PyObject **new_handler_array() noexcept {
    auto **handlers =
        static_cast<PyObject **>(PyMem_Malloc(sizeof(PyObject *) * handler_count));
    if (handlers != nullptr) {
        for (int i = 0; i < handler_count; i++)
            handlers[i] = nullptr;
    }
    return handlers;
}

// Parse's and ParseFile's result: success flushes the character buffer before returning
// the status.
PyObject *parse_result(xmlparser_object *self, int status) noexcept {
    // The order matters: parse_outcome must rule out an error first, since flushing may run a
    // Python handler. That handler can fail as well, which is why a successful status alone
    // doesn't decide the result.
    if (parse_outcome(self, status) < 0 || flush_character_buffer(self) < 0)
        return nullptr;
    return PyLong_FromLong(status);
}

PyObject *flag_getter(int value) noexcept { return PyBool_FromLong(value); }

int flag_setter(int *field, PyObject *value) noexcept {
    // A null value is how Python passes "del parser.attribute" to a setter.
    if (value == nullptr)
        return raise_cannot_delete();
    // Truth testing may run Python code and fail. The field is written only afterwards, so a
    // failed assignment leaves the old setting in place.
    const int truth = PyObject_IsTrue(value);
    if (truth < 0)
        return -1;
    *field = truth;
    return 0;
}

}  // namespace

const char *busy_reason(xmlparser_object *self, bool other_thread) noexcept {
    if (self->feeding)
        return "while another call is using this parser";
    if (self->flushing)
        return "while its buffered text is being delivered";
    if (self->feeding_descendants > 0)
        return "while a sub-parser made from it is being fed";
    if (other_thread)
        return "while another thread is using a parser of the same document";
    return nullptr;
}

// Turns an Expat status into Python's error convention: -1 with an exception set, or the status
// unchanged. A pending exception is looked at first, whatever the status, so that an error raised
// in a handler reaches the caller instead of being replaced by Expat's own error code.
int parse_outcome(xmlparser_object *self, int status) noexcept {
    if (PyErr_Occurred())
        return -1;
    if (status == 0) {
        set_error(self, XML_GetErrorCode(self->expat_parser));
        return -1;
    }
    return status;
}

// ---------------------------------------------------------------------------------------
// Construction

PyObject *tagwire_ParserCreate(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) noexcept {
    PyObject *argv[3];
    if (!compat::unpack_parser_create(args, nargs, kwnames, argv))
        return nullptr;
    return create_parser("ParserCreate", argv[0], argv[1], argv[2]);
}

PyObject *create_parser(const char *fname, PyObject *encoding_arg, PyObject *separator_arg,
                        PyObject *intern_arg) noexcept {
    const char *encoding;
    const char *separator;
    if (!optional_text(encoding_arg, fname, "argument 'encoding'", &encoding) ||
        !optional_text(separator_arg, fname, "argument 'namespace_separator'", &separator))
        return nullptr;
    if (separator != nullptr && std::strlen(separator) > 1) {
        PyErr_SetString(PyExc_ValueError,
                        "namespace_separator must be at most one character, omitted, or None");
        return nullptr;
    }
    if (intern_arg != nullptr && intern_arg != Py_None && !PyDict_Check(intern_arg)) {
        PyErr_SetString(PyExc_TypeError, "intern must be a dictionary");
        return nullptr;
    }
    OwnedRef intern;
    if (intern_arg == nullptr) {
        intern = OwnedRef::steal(PyDict_New());
        if (!intern)
            return nullptr;
    } else if (intern_arg != Py_None) {
        intern = OwnedRef::borrow(intern_arg);
    }

    xmlparser_object *self = new_parser_object();
    if (self == nullptr)
        return nullptr;
    OwnedRef owner = OwnedRef::steal(reinterpret_cast<PyObject *>(self));
    self->intern = intern.release();
    // Its versions tell the name cache whether an answer of the dictionary still stands.
    self->intern_versioned = self->intern != nullptr && tagwire::compat::watch_dict(self->intern);
    self->expat_parser = XML_ParserCreate_MM(encoding, &expat_memory_suite, separator);
    if (self->expat_parser == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "XML_ParserCreate failed");
        return nullptr;
    }
    salt_hash_tables(self->expat_parser);
    XML_SetUserData(self->expat_parser, self);
    XML_SetUnknownEncodingHandler(self->expat_parser, PyUnknownEncodingHandler, nullptr);
    self->handlers = new_handler_array();
    if (self->handlers == nullptr)
        return PyErr_NoMemory();
    PyObject_GC_Track(self);
    return owner.release();
}

PyObject *tagwire_xmlparser_ExternalEntityParserCreate(PyObject *op, PyObject *const *args,
                                                       Py_ssize_t nargs) noexcept {
    xmlparser_object *creator = as_parser(op);
    if (!compat::check_positional("ExternalEntityParserCreate", nargs, 1, 2))
        return nullptr;
    const char *context;
    if (!optional_text(args[0], "ExternalEntityParserCreate", "argument 1", &context))
        return nullptr;
    const char *encoding = nullptr;
    if (nargs > 1) {
        if (!PyUnicode_Check(args[1])) {
            compat::bad_argument("ExternalEntityParserCreate", "argument 2", "str", args[1]);
            return nullptr;
        }
        encoding = utf8_argument(args[1]);
        if (encoding == nullptr)
            return nullptr;
    }

    xmlparser_object *self = new_parser_object();
    if (self == nullptr)
        return nullptr;
    OwnedRef owner = OwnedRef::steal(reinterpret_cast<PyObject *>(self));
    Py_INCREF(creator);
    self->parent = reinterpret_cast<PyObject *>(creator);
    self->root = creator->root;
    self->ordered_attributes = creator->ordered_attributes;
    self->specified_attributes = creator->specified_attributes;
    self->namespace_prefixes = creator->namespace_prefixes;
    self->buffer_size = creator->buffer_size;
    // Expat carries the creator's deferral setting over to the sub-parser; report that.
    self->reparse_deferral_enabled = creator->reparse_deferral_enabled;
    self->expat_parser = XML_ExternalEntityParserCreate(creator->expat_parser, context, encoding);
    Py_XINCREF(creator->intern);
    self->intern = creator->intern;
    self->intern_versioned = creator->intern_versioned;
    if (creator->buffer.data != nullptr && !self->buffer.allocate(self->buffer_size))
        return nullptr;
    if (self->expat_parser == nullptr)
        return PyErr_NoMemory();
    XML_SetUserData(self->expat_parser, self);
    self->handlers = new_handler_array();
    if (self->handlers == nullptr)
        return PyErr_NoMemory();
    for (int i = 0; i < handler_count; i++) {
        Py_XINCREF(creator->handlers[i]);
        self->handlers[i] = creator->handlers[i];
    }
    // Expat copies every callback of the creator's parser, idle and failure ones included:
    // register each row from the sub-parser's own slots instead.
    register_handlers(self);
    PyObject_GC_Track(self);
    return owner.release();
}

// ---------------------------------------------------------------------------------------
// Feeding

PyObject *tagwire_xmlparser_Parse(PyObject *op, PyObject *const *args, Py_ssize_t nargs) noexcept {
    xmlparser_object *self = as_parser(op);
    if (!compat::check_positional("Parse", nargs, 1, 2))
        return nullptr;
    int isfinal = 0;
    if (nargs > 1) {
        // Both argument conversions come before the feeding guard, so a bad flag fails without the
        // parser being marked as feeding.
        if (refuse_float(args[1]))
            return nullptr;
        const int value = compat::long_as_int(args[1]);
        if (value == -1 && PyErr_Occurred())
            return nullptr;
        // Expat tests part of the flag for the last token and all of it for finishing, so a
        // value such as 256 would finish the document without checking its end.
        isfinal = value != 0;
    }
    // The guard lives until the function returns, so it also covers the buffer flush in
    // parse_result, where handlers may still run.
    FeedingGuard guard(self, "a parser");
    if (!guard)
        return nullptr;

    const int status = feed_input(self, args[0], isfinal);
    if (status < 0)
        return nullptr;
    return parse_result(self, status);
}

// A str is handed over as UTF-8 whatever its XML declaration says, so Expat is told to use that
// encoding over the declared one. The bytes belong to the str object, which must outlive the
// parse.
const char *text_input(xmlparser_object *self, PyObject *text, Py_ssize_t *len) noexcept {
    const char *data = PyUnicode_AsUTF8AndSize(text, len);
    if (data != nullptr)
        XML_SetEncoding(self->expat_parser, "utf-8");
    return data;
}

// Returns Expat's status, or -1 with the error set when the input can't be read or a signal ended
// the parse. The view stays held until parse_pieces is done, so a bytearray can't be resized by a
// handler while Expat is reading from it.
int feed_input(xmlparser_object *self, PyObject *obj, int isfinal) noexcept {
    BufferView view;
    const char *data;
    Py_ssize_t len;
    if (PyUnicode_Check(obj)) {
        data = text_input(self, obj, &len);
        if (data == nullptr)
            return -1;
    } else {
        if (view.acquire(obj) < 0)
            return -1;
        data = view.data();
        len = view.size();
    }
    return parse_pieces(self, data, len, isfinal);
}

// Decides whether to run pending signal handlers before the next len bytes. Input adds up across
// calls until it would pass max_parse_piece: with 1000-byte pieces from a zero count, 1048 go by
// unchecked, and the next would make 1049000, so it checks and restarts the count at 1000. With
// later set it checks regardless of the count, which keeps one long feeding call interruptible.
bool signal_raised(xmlparser_object *self, Py_ssize_t len, bool later) noexcept {
    if (!later && self->unchecked_input + len <= max_parse_piece) {
        self->unchecked_input += len;
        return false;
    }
    self->unchecked_input = len;
    // With an exception already pending the check waits, since a signal handler must not
    // run then; the pending exception ends the feeding call anyway.
    if (PyErr_Occurred() || PyErr_CheckSignals() == 0)
        return false;
    // A signal handler that raised (Ctrl-C) ends the parse as a failed handler does.
    abort_parse(self);
    return true;
}

int parse_pieces(xmlparser_object *self, const char *data, Py_ssize_t len, int isfinal) noexcept {
    // Only a 0 status or a signal stops the pieces: after a failed conversion Expat
    // still runs, with no handler left to call.
    bool later = false;
    for (;;) {
        // For 2.5 MiB of input the pieces are 1 MiB, 1 MiB and 0.5 MiB, and only the third carries
        // isfinal, since an earlier final flag would end the document too soon. Empty input still
        // makes one call, with length 0, which is how Parse(b"", True) finishes a document.
        const Py_ssize_t piece = len < max_parse_piece ? len : max_parse_piece;
        if (signal_raised(self, piece, later))
            return -1;
        const bool last = piece == len;
        const int status =
            XML_Parse(self->expat_parser, data, static_cast<int>(piece), last ? isfinal : 0);
        if (status == 0 || last)
            return status;
        data += piece;
        len -= piece;
        later = true;
    }
}

PyObject *tagwire_xmlparser_ParseFile(PyObject *op, PyObject *file) noexcept {
    xmlparser_object *self = as_parser(op);
    FeedingGuard guard(self, "a parser");
    if (!guard)
        return nullptr;
    PyObject *read_method;
    const int found = compat::lookup_attribute(file, names.read, &read_method);
    if (found < 0)
        return nullptr;
    if (found == 0) {
        PyErr_SetString(PyExc_TypeError, "argument must have 'read' attribute");
        return nullptr;
    }
    OwnedRef read = OwnedRef::steal(read_method);

    int status = 0;
    bool later = false;
    for (;;) {
        // A later block is checked before its read, so that an interrupted parse reads no
        // further; the first counts only what it hands to Expat (below), since a check
        // before Expat has started could not stop it.
        if (later && signal_raised(self, file_block_size, true))
            return nullptr;
        // Ask for the area before reading, so a finished parser fails without a read.
        void *area = XML_GetBuffer(self->expat_parser, file_block_size);
        if (area == nullptr) {
            parse_outcome(self, 0);
            return nullptr;
        }
        OwnedRef chunk = OwnedRef::steal(
            PyObject_CallFunction(read.get(), "n", static_cast<Py_ssize_t>(file_block_size)));
        if (!chunk)
            return nullptr;
        const char *bytes;
        Py_ssize_t len;
        if (PyBytes_Check(chunk.get())) {
            bytes = PyBytes_AS_STRING(chunk.get());
            len = PyBytes_GET_SIZE(chunk.get());
        } else if (PyByteArray_Check(chunk.get())) {
            bytes = PyByteArray_AS_STRING(chunk.get());
            len = PyByteArray_GET_SIZE(chunk.get());
        } else {
            PyErr_Format(PyExc_TypeError, "read() did not return a bytes object (type=%.400s)",
                         Py_TYPE(chunk.get())->tp_name);
            return nullptr;
        }
        if (len > file_block_size) {
            PyErr_Format(PyExc_ValueError,
                         "read() returned too much data: %i bytes requested, %zd returned",
                         file_block_size, len);
            return nullptr;
        }
        std::memcpy(area, bytes, static_cast<size_t>(len));
        chunk.reset();
        if (!later && signal_raised(self, len, false))
            return nullptr;
        status = XML_ParseBuffer(self->expat_parser, static_cast<int>(len), len == 0);
        if (PyErr_Occurred())
            return nullptr;
        if (status == 0 || len == 0)
            break;
        later = true;
    }
    return parse_result(self, status);
}

// ---------------------------------------------------------------------------------------
// Settings and queries

PyObject *xmlparse_ErrorCode_getter(PyObject *op, void *) noexcept {
    // Reads the code from Expat at the time of access, so it reflects the parser's current state
    // and not a stored copy.
    return PyLong_FromLong(XML_GetErrorCode(as_parser(op)->expat_parser));
}
TAGWIRE_DEPRECATED_EXPAT_BEGIN
PyObject *xmlparse_ErrorLineNumber_getter(PyObject *op, void *) noexcept {
    return PyLong_FromLong(
        static_cast<long>(XML_GetCurrentLineNumber(as_parser(op)->expat_parser)));
}
PyObject *xmlparse_ErrorColumnNumber_getter(PyObject *op, void *) noexcept {
    return PyLong_FromLong(
        static_cast<long>(XML_GetCurrentColumnNumber(as_parser(op)->expat_parser)));
}
PyObject *xmlparse_ErrorByteIndex_getter(PyObject *op, void *) noexcept {
    return PyLong_FromLong(static_cast<long>(XML_GetCurrentByteIndex(as_parser(op)->expat_parser)));
}
TAGWIRE_DEPRECATED_EXPAT_END
PyObject *xmlparse_CurrentLineNumber_getter(PyObject *op, void *) noexcept {
    // The Current and Error attributes share one source: both report Expat's present position,
    // which after a failed parse is where the error was found.
    return xmlparse_ErrorLineNumber_getter(op, nullptr);
}
PyObject *xmlparse_CurrentColumnNumber_getter(PyObject *op, void *) noexcept {
    return xmlparse_ErrorColumnNumber_getter(op, nullptr);
}
PyObject *xmlparse_CurrentByteIndex_getter(PyObject *op, void *) noexcept {
    return xmlparse_ErrorByteIndex_getter(op, nullptr);
}

PyObject *xmlparse_namespace_prefixes_getter(PyObject *op, void *) noexcept {
    return flag_getter(as_parser(op)->namespace_prefixes);
}
int xmlparse_namespace_prefixes_setter(PyObject *op, PyObject *value, void *) noexcept {
    xmlparser_object *self = as_parser(op);
    if (flag_setter(&self->namespace_prefixes, value) < 0)
        return -1;
    // Expat itself builds the names that include prefixes, so this flag must be forwarded as well
    // as stored. The two attribute flags below are only stored on the object.
    XML_SetReturnNSTriplet(self->expat_parser, self->namespace_prefixes);
    return 0;
}
PyObject *xmlparse_ordered_attributes_getter(PyObject *op, void *) noexcept {
    return flag_getter(as_parser(op)->ordered_attributes);
}
int xmlparse_ordered_attributes_setter(PyObject *op, PyObject *value, void *) noexcept {
    return flag_setter(&as_parser(op)->ordered_attributes, value);
}
PyObject *xmlparse_specified_attributes_getter(PyObject *op, void *) noexcept {
    return flag_getter(as_parser(op)->specified_attributes);
}
int xmlparse_specified_attributes_setter(PyObject *op, PyObject *value, void *) noexcept {
    return flag_setter(&as_parser(op)->specified_attributes, value);
}

PyObject *tagwire_xmlparser_SetBase(PyObject *op, PyObject *base) noexcept {
    if (!PyUnicode_Check(base)) {
        compat::bad_argument("SetBase", "argument", "str", base);
        return nullptr;
    }
    const char *text = utf8_argument(base);
    if (text == nullptr)
        return nullptr;
    // Expat stores its own copy of the string, so the str may go away afterwards, and the one way
    // this can fail is lack of memory.
    if (!XML_SetBase(as_parser(op)->expat_parser, text))
        return PyErr_NoMemory();
    Py_RETURN_NONE;
}

PyObject *tagwire_xmlparser_GetBase(PyObject *op, PyObject *) noexcept {
    // The "z" format turns a null base into None.
    return Py_BuildValue("z", XML_GetBase(as_parser(op)->expat_parser));
}

PyObject *tagwire_xmlparser_GetInputContext(PyObject *op, PyObject *) noexcept {
    xmlparser_object *self = as_parser(op);
    // Expat's input buffer has a meaningful current event only while a callback is running, so
    // outside one the answer is None.
    if (!self->in_callback)
        Py_RETURN_NONE;
    int offset = 0;
    int size = 0;
    TAGWIRE_DEPRECATED_EXPAT_BEGIN
    const char *input = XML_GetInputContext(self->expat_parser, &offset, &size);
    TAGWIRE_DEPRECATED_EXPAT_END
    if (input == nullptr)
        Py_RETURN_NONE;
    // The result runs from the start of the current event to the end of the buffered input: offset
    // 10 and size 50 give the 40 bytes from position 10. It is a copy, so it stays valid after the
    // callback returns.
    return PyBytes_FromStringAndSize(input + offset, size - offset);
}

PyObject *tagwire_xmlparser_SetParamEntityParsing(PyObject *op, PyObject *flag) noexcept {
    if (refuse_float(flag))
        return nullptr;
    const int value = compat::long_as_int(flag);
    // -1 may also be a genuine argument, so only a pending exception shows that the conversion
    // failed.
    if (value == -1 && PyErr_Occurred())
        return nullptr;
    // Expat's result is returned as an int and not turned into an exception: 0 means the setting
    // was refused, for instance once parsing has begun.
    return PyLong_FromLong(XML_SetParamEntityParsing(
        as_parser(op)->expat_parser, static_cast<enum XML_ParamEntityParsing>(value)));
}

PyObject *tagwire_xmlparser_UseForeignDTD(PyObject *op, PyObject *const *args,
                                          Py_ssize_t nargs) noexcept {
    xmlparser_object *self = as_parser(op);
    if (!compat::check_positional("UseForeignDTD", nargs, 0, 1))
        return nullptr;
    // Called with no argument, the method turns the foreign DTD on.
    int flag = 1;
    if (nargs > 0) {
        flag = PyObject_IsTrue(args[0]);
        if (flag < 0)
            return nullptr;
    }
    const enum XML_Error rc =
        XML_UseForeignDTD(self->expat_parser, flag ? XML_TRUE : XML_FALSE);
    if (rc != XML_ERROR_NONE)
        return set_error(self, rc);
    Py_RETURN_NONE;
}

int set_reparse_deferral(xmlparser_object *self, PyObject *enabled) noexcept {
    // The argument is evaluated even where Expat lacks deferral, so an object whose truth test
    // fails raises the same error with any Expat.
    const int truth = PyObject_IsTrue(enabled);
    if (truth < 0)
        return -1;
    // Expat without deferral: the setting stays off.
    if (expat_api::present(expat_api::set_reparse_deferral)) {
        expat_api::set_reparse_deferral(self->expat_parser, truth ? XML_TRUE : XML_FALSE);
        self->reparse_deferral_enabled = truth != 0;
    }
    return 0;
}

PyObject *tagwire_xmlparser_SetReparseDeferralEnabled(PyObject *op, PyObject *enabled) noexcept {
    if (set_reparse_deferral(as_parser(op), enabled) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *tagwire_xmlparser_GetReparseDeferralEnabled(PyObject *op, PyObject *) noexcept {
    return PyBool_FromLong(as_parser(op)->reparse_deferral_enabled);
}

// ---------------------------------------------------------------------------------------
// Lifetime

void xmlparse_dealloc(PyObject *op) noexcept {
    xmlparser_object *self = as_parser(op);
    PyObject_GC_UnTrack(op);
    // A sub-parser's Expat parser must go while its creator's still exists, and under the
    // family's lock: freeing it updates the root's allocation accounting.
    if (self->expat_parser != nullptr) {
        ParserGuard guard(op);
        XML_ParserFree(self->expat_parser);
        self->expat_parser = nullptr;
    }
    Py_CLEAR(self->parent);
    if (self->handlers != nullptr) {
        for (int i = 0; i < handler_count; i++)
            Py_CLEAR(self->handlers[i]);
        PyMem_Free(self->handlers);
        self->handlers = nullptr;
    }
    self->buffer.release();
    release_name_cache(self);
    Py_CLEAR(self->intern);
    Py_CLEAR(self->empty_attributes);
    PyObject_GC_Del(op);
}

// Reports the references through which a cycle can form, such as a handler that is a bound method
// of an object holding this parser. A new field that owns a Python object able to take part in a
// cycle needs a visit here.
int xmlparse_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    xmlparser_object *self = as_parser(op);
    if (self->handlers != nullptr) {
        for (int i = 0; i < handler_count; i++)
            Py_VISIT(self->handlers[i]);
    }
    Py_VISIT(self->parent);
    // The intern dictionary is the caller's and may hold anything, this parser included.
    Py_VISIT(self->intern);
    return 0;
}

// Breaks reference cycles but leaves the object alive until its count reaches zero. The parent is
// deliberately kept: the Expat parser still exists at this point and must be freed before the
// creator's, which xmlparse_dealloc takes care of.
int xmlparse_clear(PyObject *op) noexcept {
    xmlparser_object *self = as_parser(op);
    clear_handlers(self);
    release_name_cache(self);
    Py_CLEAR(self->intern);
    return 0;
}
