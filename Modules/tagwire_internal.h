// tagwire_internal.h: the parser record, the handler registry and the declarations that
// the module's translation units share. Nothing here is exported from the module.
#ifndef TAGWIRE_INTERNAL_H
#define TAGWIRE_INTERNAL_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <expat.h>

#include <cstdint>
#include <limits>

#include "tagwire_compat.h"
#include "tagwire_guard.h"
#include "tagwire_ref.h"

// ---------------------------------------------------------------------------------------
// Interned names (tagwire_names.cpp)

// The method and attribute names the module looks up on every use, and the few strings it
// passes as arguments, each interned once at module start and never released. A name made
// from a C string per call would be a new object every time, which the interpreter's type
// cache (3.10 and later) keeps by address until the entry is reused.
struct InternedNames {
    PyObject *close;
    PyObject *code;
    PyObject *codecs;
    PyObject *decode;
    PyObject *incrementaldecoder;
    PyObject *io;
    PyObject *items;
    PyObject *keys;
    PyObject *lineno;
    PyObject *lookup;
    PyObject *name;
    PyObject *offset;
    PyObject *open;
    PyObject *rb;
    PyObject *read;
    PyObject *refused;
    PyObject *replace;
    PyObject *reset;
    PyObject *values;
};
extern InternedNames names;
/// Fills names, once per process; false with the error set.
bool intern_names() noexcept;

// ---------------------------------------------------------------------------------------
// Collected text (tagwire_text_buffer.cpp)

// Character data collected from Expat's callbacks until it goes out as one str; the one kind
// of text buffer both interfaces use. The handlers' (buffer_text) is made with a fixed size
// and delivered when full; an event stream's grows to hold all the text between two events.
// Lives inside Python objects, so it has no constructor: clear() readies it.
struct TextBuffer {
    XML_Char *data;   // PyMem block of size bytes; null: none
    Py_ssize_t used;  // 0 .. size
    Py_ssize_t size;

    void clear() noexcept {
        data = nullptr;
        used = size = 0;
    }
    void release() noexcept {
        PyMem_Free(data);
        clear();
    }
    /// A block of exactly n bytes, empty, in place of any; false with MemoryError.
    bool allocate(Py_ssize_t n) noexcept;
    /// Room for len more bytes, the block doubled (from 256 bytes) as needed; false with
    /// MemoryError.
    bool make_room(Py_ssize_t len) noexcept;
    bool fits(Py_ssize_t len) const noexcept { return len <= size - used; }
    void append(const XML_Char *text, int len) noexcept;
};

// ---------------------------------------------------------------------------------------
// The parser object

// Parser states. Besides its record, a parser carries the fields below, which say what is
// running on it right now and what Expat may still call; handlers run inside Expat, may
// re-enter the parser, and each entry point consults these fields before it touches Expat
// or the buffer.
//
// in_callback          1 while call_with_frame runs one of this parser's Python handlers
//                      (inside a feeding call, or inside a flush made by a setter outside
//                      one), else 0. Read by GetInputContext (None outside a handler) and by
//                      the CharacterDataHandler setter (see idle_callbacks).
// feeding              true from entry to exit of Parse or ParseFile: Expat for this parser
//                      may be on the stack, below the handler that is running.
// flushing             true while flush_character_buffer delivers the buffered text. A
//                      setter's flush runs the character handler outside any feeding call,
//                      and the text being delivered still sits in the buffer: a nested flush
//                      returns at once instead of delivering it twice.
// feeding_descendants  number of sub-parsers made from this parser, at any depth, whose
//                      feeding call is running: they share Expat's document type state with
//                      this parser. Each FeedingGuard adds 1 to every ancestor on entry and
//                      takes it back on exit.
// idle_callbacks       bit i set: Expat holds row i's idle callback instead of null (see
//                      IdleNeed). Set only by unset_expat_handler for an empty slot, cleared
//                      when the row is registered again, when idle_after_feeding finds the
//                      idle callback no longer needed, or by the document type's idle start
//                      callback when Expat calls it.
// doctype_reported     false until Expat calls the document type's start callback (the
//                      trampoline or the idle one); it never calls it again in the document,
//                      so an emptied StartDoctypeDeclHandler then gets null at once.
// doctype_armed        true once Expat has run (a feeding call) while the document type's
//                      start row was registered: only then can Expat have noted, at a
//                      document type's name, that a start callback is to be called later.
// unchecked_input      bytes handed to Expat since signals were last checked (see
//                      signal_raised).
// hidden               an EventParser's parser: Expat's callbacks are the stream's, every
//                      slot stays empty, and no Python code ever sees the object.
// claim                on a root (see below): the thread inside a feeding call or a delivery
//                      of buffered text of any parser of the family, if any (ThreadClaim).
//                      Entered by FeedingGuard and by flush_character_buffer when it delivers,
//                      left at their end; the holding thread may nest both.
//
// A parser made by ParserCreate is a root; a sub-parser's root is its creator's. A root and
// every sub-parser made from it, at any depth, are one family: Expat lets them share the
// document type and the accounting of allocations and amplification, so every entry point
// of any of them holds the root's Guard (ParserGuard), and the root's claim stands for all.
//
// Feeding is refused (RuntimeError, FeedingGuard, which every feeding path enters) while
// feeding, flushing or feeding_descendants > 0, or while another thread holds the family's
// claim: Expat must never be re-entered for one parser, text fed during a flush would land
// in the buffer being emptied, a creator fed while its sub-parser runs would mix their
// document type declarations, and two threads may not run Expat for one family at once.
// A delivery of buffered text is refused while another thread holds the claim: the text that
// thread's Expat adds would land in the buffer being emptied. Every other entry point
// (settings, queries, handler assignment, sub-parser creation) is allowed in every state and
// from any thread: the Guard lets another thread in only where this one runs Python code,
// where a handler of its own could have made the same call. After a failure (abort_parse: a
// handler or a signal handler raised) Expat is stopped for good and every slot is empty;
// later feeding calls get Expat's XML_ERROR_FINISHED.
//
// Invariants: in_callback is 0 or 1, and 1 only while feeding or flushing; buffer.used is 0
// when a flush ends; a set bit of idle_callbacks belongs to an empty slot; outside a feeding
// call no bit of an IdleNeed::token row is set, and the first feeding call to end once the
// document has ended clears the others.
struct xmlparser_object {
    PyObject_HEAD
    XML_Parser expat_parser;        // owned; its user data is this object (no reference)
    PyObject *parent;               // strong; the creator of a sub-parser, else null
    int ordered_attributes;         // 0 or 1
    int specified_attributes;       // 0 or 1
    int in_callback;                // see Parser states above
    int namespace_prefixes;         // 0 or 1
    TextBuffer buffer;              // buffer_size bytes; no data: buffering off
    int buffer_size;                // 1 .. INT_MAX
    bool reparse_deferral_enabled;  // what was last asked of Expat
    PyObject *intern;               // strong; the name-interning dictionary, or null
    bool intern_versioned;          // intern has versions to read (intern_version)
    PyObject **handlers;            // PyMem array of handler_count strong refs (or nulls)
    bool feeding;                   // see Parser states above
    bool flushing;                  // see Parser states above
    struct NameCache *name_cache;   // PyMem; recent names for string_intern, or null
    uint32_t idle_callbacks;        // see Parser states above
    int feeding_descendants;        // see Parser states above
    bool doctype_reported;          // see Parser states above
    bool doctype_armed;             // see Parser states above
    bool hidden;                    // see Parser states above
    Py_ssize_t unchecked_input;     // see Parser states above
    // An event stream's clark_names: element and attribute names go out as {uri}local,
    // split at this namespace separator; 0 for names as Expat reports them.
    char clark_separator;
    // A record stream's attr_prefix: UTF-8 bytes (no NUL) put before every attribute name,
    // owned by the stream, which outlives its parser; attribute_prefix_len 0: none.
    const char *attribute_prefix;
    size_t attribute_prefix_len;
    // Strong; the LazyAttributes mapping that every start without attributes gets, made on
    // first need, or null. It holds nothing, so the collector need not see it.
    PyObject *empty_attributes;
    // The intern dictionary was made here and no Python code can reach it: an event stream's
    // own (its parser is hidden). Only this parser's code, under its lock, changes it.
    bool intern_private;
    xmlparser_object *root;         // borrowed (a sub-parser holds its creator); this one for a root
    tagwire::ThreadClaim claim;     // see Parser states above; used on roots only
};

extern PyTypeObject xmlparser_type;

/// The record of a parser object (a PyObject * of xmlparser_type, or Expat's user data,
/// which is that object); borrowed.
inline xmlparser_object *as_parser(void *object) noexcept {
    return static_cast<xmlparser_object *>(object);
}

/// The lock of a parser's entry points: its root's Guard, which its whole family shares.
class ParserGuard : public tagwire::Guard {
public:
    explicit ParserGuard(PyObject *op) noexcept
        : Guard(reinterpret_cast<PyObject *>(as_parser(op)->root)) {}
};

/// Why a parser cannot be fed now, for "cannot feed ... <why>"; null when it can.
/// other_thread: another thread holds the family's claim.
const char *busy_reason(xmlparser_object *self, bool other_thread) noexcept;

/// Drops idle callbacks no longer needed once a feeding call ends (the idle policy).
void idle_after_feeding(xmlparser_object *self) noexcept;
/// Notes that Expat is about to run for the parser (the idle policy).
void idle_before_feeding(xmlparser_object *self) noexcept;

// Marks a parser as being fed for the guard's lifetime; every feeding path (Parse,
// ParseFile, an EventParser's feed and close, iterparse) enters one. Expat must never be
// re-entered for the same parser: depending on its version that corrupts the event stream
// or crashes. Nor may a parser be fed while buffered text is being delivered (a setter's
// flush runs the character handler outside any feeding call: the text would land in the
// buffer being emptied), or while a sub-parser made from it is fed (the two share Expat's
// document type state, declarations in progress included), or by another thread while the
// family's claim is held (see Parser states). The call that is refused may come from a
// handler of the running one or from another thread; kind names the object in the refusal
// ("a parser").
class FeedingGuard {
public:
    FeedingGuard(xmlparser_object *self, const char *kind) noexcept : self_(self) {
        const bool claimed = self->root->claim.enter();
        if (const char *why = busy_reason(self, !claimed)) {
            if (claimed)
                self->root->claim.leave();
            PyErr_Format(PyExc_RuntimeError, "cannot feed %s %s", kind, why);
            return;
        }
        entered_ = true;
        self->feeding = true;
        for (xmlparser_object *p = parent_of(self); p != nullptr; p = parent_of(p))
            p->feeding_descendants++;
        idle_before_feeding(self);
    }
    FeedingGuard(const FeedingGuard &) = delete;
    FeedingGuard &operator=(const FeedingGuard &) = delete;
    ~FeedingGuard() {
        if (!entered_)
            return;
        for (xmlparser_object *p = parent_of(self_); p != nullptr; p = parent_of(p))
            p->feeding_descendants--;
        self_->feeding = false;
        idle_after_feeding(self_);
        self_->root->claim.leave();
    }
    explicit operator bool() const noexcept { return entered_; }

private:
    // Creators outlive their sub-parsers, which hold them.
    static xmlparser_object *parent_of(xmlparser_object *p) noexcept {
        return as_parser(p->parent);
    }

    xmlparser_object *self_;
    bool entered_ = false;
};

/// The one ending of every feeding call, handlers' and event streams': status when Expat
/// succeeded, else -1 with the error set. An exception pending (a handler's, a conversion's,
/// the unknown-encoding handler's) wins over Expat's status; else Expat's error is raised at
/// its position.
int parse_outcome(xmlparser_object *self, int status) noexcept;

/// Fills out[0 .. N) from the makers, in order, stopping at the first that fails (no Python
/// code may run with its exception pending); false if one failed. Each maker returns a new
/// reference or null with the error set; the slots after a failure stay untouched.
template <typename... Make>
bool convert_in_order(PyObject **out, Make &&...make) noexcept {
    size_t k = 0;
    bool ok = true;
    ((ok = ok && (out[k++] = make()) != nullptr), ...);
    return ok;
}

/// How convert_start went.
enum class StartConversion { done, attributes_failed, name_failed };
/// An element start's values, as handlers and event streams both get them: the attributes
/// (convert_attributes, or with lazy the lazy_attributes mapping of the same names) first,
/// then the interned name, as new references in *attributes and *element; on failure both
/// are null and the error is set. May run Python (interning).
StartConversion convert_start(xmlparser_object *self, const XML_Char *name,
                              const XML_Char **atts, PyObject **element, PyObject **attributes,
                              bool lazy = false) noexcept;

// ---------------------------------------------------------------------------------------
// The handler registry

// Slot index of each handler kind, in the order of handler_table.
enum class HandlerIndex : int {
    StartElement,
    EndElement,
    ProcessingInstruction,
    CharacterData,
    UnparsedEntityDecl,
    NotationDecl,
    StartNamespaceDecl,
    EndNamespaceDecl,
    Comment,
    StartCdataSection,
    EndCdataSection,
    Default,
    DefaultHandlerExpand,
    NotStandalone,
    ExternalEntityRef,
    StartDoctypeDecl,
    EndDoctypeDecl,
    EntityDecl,
    XmlDecl,
    ElementDecl,
    AttlistDecl,
    SkippedEntity,
    Count
};
inline constexpr int handler_count = static_cast<int>(HandlerIndex::Count);
static_assert(handler_count <=
                  std::numeric_limits<decltype(xmlparser_object::idle_callbacks)>::digits,
              "idle_callbacks needs one bit per handler_table row");

// Every Expat registration function has the shape (XML_Parser, callback); the table keeps
// callbacks type-erased and restores the exact type in set_erased before calling Expat.
using xmlhandler = void (*)();
using xmlhandlersetter = void (*)(XML_Parser, xmlhandler) noexcept;

// When a row's callback is emptied, Expat gets null unless it may still call the callback
// without testing it for null first; then it gets the row's idle callback, a no-op of the
// exact type, for as long as that can happen.
enum class IdleNeed : unsigned char {
    none,     // every call site tests the callback at the moment of the call
    token,    // the default rows: Expat calls the default handler once per buffer-full of one
              // converted token, testing it only before the first; idle when emptied inside a
              // feeding call, null again when that call ends
    doctype,  // Expat remembers at the name of a document type that a start handler was set
              // and calls it at the '[' or '>', which may come in a later Parse call; idle
              // when emptied while a document is in progress, Expat has run with the row
              // registered (doctype_armed) and the document type start has not been
              // reported; null again once it is (or the document ends). The idle callback
              // still makes Expat keep the default handler from the tokens of the
              // declaration it sees before that, so it is not installed before Expat can
              // have seen a name with the row registered.
    handler,  // character data: the no-op that an emptying inside a handler installs for the
              // rest of the document (Expat itself tests this callback every time)
};

struct handler_info {
    const char *name;
    xmlhandlersetter setter;
    xmlhandler handler;
    PyGetSetDef getset;  // filled at module initialisation
    xmlhandler idle;     // null for IdleNeed::none
    IdleNeed idle_need;
    const char *event;   // traceback entry of a failed handler: function name ...
    int line;            // ... and line number
};

// handler_count rows followed by an end marker with a null name.
extern handler_info handler_table[];

inline PyObject *&slot(xmlparser_object *self, HandlerIndex i) noexcept {
    return self->handlers[static_cast<int>(i)];
}

// Registers Expat's callback for row i of the table.
inline void set_expat_handler(xmlparser_object *self, int i, xmlhandler h) noexcept {
    handler_table[i].setter(self->expat_parser, h);
}

// The idle policy (tagwire_idle.cpp).

inline constexpr int default_row = static_cast<int>(HandlerIndex::Default);
inline constexpr int expand_row = static_cast<int>(HandlerIndex::DefaultHandlerExpand);
inline constexpr bool is_default_row(int i) noexcept { return i == default_row || i == expand_row; }

/// Removes Expat's callback for row i, whose slot is empty: null, or the row's idle callback
/// while Expat may still call it (IdleNeed). An emptied default row hands Expat's one default
/// callback to the other default row, if that has a handler.
void unset_expat_handler(xmlparser_object *self, int i) noexcept;
/// Row i's callback has just been registered anew: its idle callback, if any, is gone (the
/// two default rows share one callback in Expat, so registering either replaces both).
void row_registered(xmlparser_object *self, int i) noexcept;
/// Registers every row of a new sub-parser from its own slots: trampoline or null.
void register_handlers(xmlparser_object *self) noexcept;

extern const char source_path[];  // the module's main source, as built

// The trampolines (tagwire_dispatch.cpp). Each has Expat's exact callback type.
void XMLCALL my_StartElementHandler(void *, const XML_Char *, const XML_Char **) noexcept;
void XMLCALL my_EndElementHandler(void *, const XML_Char *) noexcept;
void XMLCALL my_ProcessingInstructionHandler(void *, const XML_Char *, const XML_Char *) noexcept;
void XMLCALL my_CharacterDataHandler(void *, const XML_Char *, int) noexcept;
void XMLCALL my_UnparsedEntityDeclHandler(void *, const XML_Char *, const XML_Char *,
                                          const XML_Char *, const XML_Char *,
                                          const XML_Char *) noexcept;
void XMLCALL my_NotationDeclHandler(void *, const XML_Char *, const XML_Char *, const XML_Char *,
                                    const XML_Char *) noexcept;
void XMLCALL my_StartNamespaceDeclHandler(void *, const XML_Char *, const XML_Char *) noexcept;
void XMLCALL my_EndNamespaceDeclHandler(void *, const XML_Char *) noexcept;
void XMLCALL my_CommentHandler(void *, const XML_Char *) noexcept;
void XMLCALL my_StartCdataSectionHandler(void *) noexcept;
void XMLCALL my_EndCdataSectionHandler(void *) noexcept;
void XMLCALL my_DefaultHandler(void *, const XML_Char *, int) noexcept;
void XMLCALL my_DefaultHandlerExpandHandler(void *, const XML_Char *, int) noexcept;
int XMLCALL my_NotStandaloneHandler(void *) noexcept;
int XMLCALL my_ExternalEntityRefHandler(XML_Parser, const XML_Char *, const XML_Char *,
                                        const XML_Char *, const XML_Char *) noexcept;
void XMLCALL my_StartDoctypeDeclHandler(void *, const XML_Char *, const XML_Char *,
                                        const XML_Char *, int) noexcept;
void XMLCALL my_EndDoctypeDeclHandler(void *) noexcept;
void XMLCALL my_EntityDeclHandler(void *, const XML_Char *, int, const XML_Char *, int,
                                  const XML_Char *, const XML_Char *, const XML_Char *,
                                  const XML_Char *) noexcept;
void XMLCALL my_XmlDeclHandler(void *, const XML_Char *, const XML_Char *, int) noexcept;
void XMLCALL my_ElementDeclHandler(void *, const XML_Char *, XML_Content *) noexcept;
void XMLCALL my_AttlistDeclHandler(void *, const XML_Char *, const XML_Char *, const XML_Char *,
                                   const XML_Char *, int) noexcept;
void XMLCALL my_SkippedEntityHandler(void *, const XML_Char *, int) noexcept;

/// Character-data callback that ignores its input; never calls Python.
void XMLCALL noop_character_data_handler(void *, const XML_Char *, int) noexcept;
/// Stands in for an emptied StartDoctypeDeclHandler until Expat reports the start it
/// deferred, then replaces itself with null; never calls Python.
void XMLCALL idle_start_doctype_decl_handler(void *, const XML_Char *, const XML_Char *,
                                             const XML_Char *, int) noexcept;

// ---------------------------------------------------------------------------------------
// Event dispatch (tagwire_dispatch.cpp)

/// Handler attribute accessors; closure is the handler_table row. The setter may run Python.
PyObject *xmlparse_handler_getter(PyObject *self, void *closure) noexcept;
int xmlparse_handler_setter(PyObject *self, PyObject *value, void *closure) noexcept;

/// Empties every slot (dropping references, which may run Python) and unsets Expat's callbacks.
void clear_handlers(xmlparser_object *self) noexcept;
/// The one way a parse is stopped after a failure, which every such path calls (a handler
/// raised, an event stream's callback failed, a signal handler raised while feeding): Expat
/// stops for good and every slot is emptied; for a hidden parser its event stream stops
/// instead (stop_event_stream). Drops references, which may run Python.
void abort_parse(xmlparser_object *self) noexcept;
/// abort_parse for the hidden parser of an event stream, which is Expat's user data: the
/// stream enters its stopping state and, inside a feeding call, Expat stops
/// (tagwire_events.cpp).
void stop_event_stream(xmlparser_object *hidden) noexcept;

/// Delivers buffered text to the character handler: 0, or negative on failure. Runs Python.
int flush_character_buffer(xmlparser_object *self) noexcept;

/// New reference: Expat's attribute array as a dict, or a flat list with ordered_attributes;
/// only the specified ones with specified_attributes. May run Python (interning).
PyObject *convert_attributes(xmlparser_object *self, const XML_Char **atts) noexcept;
/// How many entries (names and values) of Expat's attribute array are reported: all, or only
/// the specified ones with specified_attributes.
int attribute_count(xmlparser_object *self, const XML_Char **atts) noexcept;

/// Buffer attributes; the setters may run Python through a flush.
PyObject *xmlparse_buffer_text_getter(PyObject *self, void *) noexcept;
int xmlparse_buffer_text_setter(PyObject *self, PyObject *value, void *) noexcept;
PyObject *xmlparse_buffer_size_getter(PyObject *self, void *) noexcept;
int xmlparse_buffer_size_setter(PyObject *self, PyObject *value, void *) noexcept;
PyObject *xmlparse_buffer_used_getter(PyObject *self, void *) noexcept;

// ---------------------------------------------------------------------------------------
// Text (tagwire_utf8.cpp)

/// New reference: str from NUL-terminated UTF-8, None for null; null with the error set.
/// Shaped as a Py_BuildValue "O&" converter.
PyObject *conv_string_to_unicode(const XML_Char *str) noexcept;
/// New reference: str from exactly len bytes of UTF-8, None for null.
PyObject *conv_sized_string_to_unicode(const XML_Char *str, int len) noexcept;
/// New reference: str from exactly len bytes of UTF-8 (not null), strictly decoded.
PyObject *conv_text(const XML_Char *str, size_t len) noexcept;

// ---------------------------------------------------------------------------------------
// Names (tagwire_name_cache.cpp, tagwire_clark.cpp)

/// New reference: the intern dictionary's object for str (inserting it first if absent).
/// May run Python (dictionary key comparisons).
PyObject *string_intern(xmlparser_object *self, const XML_Char *str) noexcept;
/// string_intern of name in {uri}local form, split at the parser's clark_separator (a name
/// without a namespace stays as it is).
PyObject *clark_intern(xmlparser_object *self, const XML_Char *name) noexcept;
/// string_intern for an element or attribute name, as the parser's settings form it.
inline PyObject *name_intern(xmlparser_object *self, const XML_Char *name) noexcept {
    return self->clark_separator == 0 ? string_intern(self, name) : clark_intern(self, name);
}
/// name_intern of the parser's attribute_prefix followed by name.
PyObject *prefixed_intern(xmlparser_object *self, const XML_Char *name) noexcept;
/// name_intern for an attribute's name: with the parser's attribute_prefix before it.
inline PyObject *attribute_name_intern(xmlparser_object *self, const XML_Char *name) noexcept {
    return self->attribute_prefix_len == 0 ? name_intern(self, name) : prefixed_intern(self, name);
}
/// The intern dictionary's version (tagwire_compat.h, dict_version): false when it has none.
/// On a free-threaded interpreter only a private dictionary (intern_private) has one, since
/// another thread may change a dictionary it shares.
inline bool intern_version(xmlparser_object *self, uint64_t *version) noexcept {
#ifdef Py_GIL_DISABLED
    if (!self->intern_private)
        return false;
#endif
    return self->intern_versioned && tagwire::compat::dict_version(self->intern, version);
}
/// Frees the parser's name cache and the references it holds.
void release_name_cache(xmlparser_object *self) noexcept;

// ---------------------------------------------------------------------------------------
// Errors (tagwire_errors.cpp)

/// The exception class, created once per process; borrowed.
extern PyObject *expat_error_class;
/// Raises ExpatError for code at the parser's position; always returns null.
PyObject *set_error(xmlparser_object *self, enum XML_Error code) noexcept;
/// The subclass of ExpatError an event stream raises when it refuses its input; borrowed.
extern PyObject *refused_error_class;
/// Raises RefusedError at the parser's position: what (the message's head) was refused by
/// the keyword option; the error's code is Expat's for a stopped parse. Always returns null.
PyObject *set_refusal(xmlparser_object *self, const char *option, PyObject *what) noexcept;
/// Module function ErrorString.
PyObject *tagwire_ErrorString(PyObject *module, PyObject *code) noexcept;

// ---------------------------------------------------------------------------------------
// Shared argument errors (tagwire_args.cpp)

/// "Cannot delete attribute" (RuntimeError); returns -1.
int raise_cannot_delete() noexcept;
/// "integer argument expected, got float" (TypeError) when obj is a float; true if raised.
bool refuse_float(PyObject *obj) noexcept;

// ---------------------------------------------------------------------------------------
// The parser object (tagwire_parser.cpp)

PyObject *tagwire_ParserCreate(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) noexcept;

/// New reference: a parser made as ParserCreate makes one from its arguments (borrowed; null
/// when omitted), argument errors naming fname. May run Python (argument conversion).
PyObject *create_parser(const char *fname, PyObject *encoding, PyObject *namespace_separator,
                        PyObject *intern) noexcept;
/// A str's UTF-8 form, which the str keeps; tells Expat the document is UTF-8 (as Parse does).
const char *text_input(xmlparser_object *self, PyObject *text, Py_ssize_t *len) noexcept;
/// Parse's feeding of one str or bytes-like object: the last XML_Parse status, or -1 with the
/// error set when data is neither. Runs Python (handlers); the caller keeps re-entry out.
int feed_input(xmlparser_object *self, PyObject *data, int isfinal) noexcept;
/// Hands len bytes to Expat in pieces of at most 1 MiB, the last with isfinal: the last status,
/// or -1 when a signal handler raised (signal_raised), which stopped the parse.
int parse_pieces(xmlparser_object *self, const char *data, Py_ssize_t len, int isfinal) noexcept;
/// The one signal policy, asked before each piece of input (len bytes) goes to Expat; later:
/// an earlier piece of the same feeding call went before it. Signals are checked between the
/// pieces of one call, and at the latest once 1 MiB of input has gone in since the last
/// check, however the input is split into calls. true when a signal handler raised: the
/// parse is then aborted (abort_parse) and its exception is pending.
bool signal_raised(xmlparser_object *self, Py_ssize_t len, bool later) noexcept;

PyObject *tagwire_xmlparser_Parse(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept;
PyObject *tagwire_xmlparser_ParseFile(PyObject *self, PyObject *file) noexcept;
PyObject *tagwire_xmlparser_SetBase(PyObject *self, PyObject *base) noexcept;
PyObject *tagwire_xmlparser_GetBase(PyObject *self, PyObject *) noexcept;
PyObject *tagwire_xmlparser_GetInputContext(PyObject *self, PyObject *) noexcept;
PyObject *tagwire_xmlparser_ExternalEntityParserCreate(PyObject *self, PyObject *const *args,
                                                       Py_ssize_t nargs) noexcept;
PyObject *tagwire_xmlparser_SetParamEntityParsing(PyObject *self, PyObject *flag) noexcept;
PyObject *tagwire_xmlparser_UseForeignDTD(PyObject *self, PyObject *const *args,
                                          Py_ssize_t nargs) noexcept;
/// SetReparseDeferralEnabled by the truth of enabled (Expat without deferral: nothing
/// changes): 0, or -1 with the error set. May run Python (the truth test).
int set_reparse_deferral(xmlparser_object *self, PyObject *enabled) noexcept;
PyObject *tagwire_xmlparser_SetReparseDeferralEnabled(PyObject *self, PyObject *enabled) noexcept;
PyObject *tagwire_xmlparser_GetReparseDeferralEnabled(PyObject *self, PyObject *) noexcept;

// Position, error and flag attributes.
PyObject *xmlparse_ErrorCode_getter(PyObject *self, void *) noexcept;
PyObject *xmlparse_ErrorLineNumber_getter(PyObject *self, void *) noexcept;
PyObject *xmlparse_ErrorColumnNumber_getter(PyObject *self, void *) noexcept;
PyObject *xmlparse_ErrorByteIndex_getter(PyObject *self, void *) noexcept;
PyObject *xmlparse_CurrentLineNumber_getter(PyObject *self, void *) noexcept;
PyObject *xmlparse_CurrentColumnNumber_getter(PyObject *self, void *) noexcept;
PyObject *xmlparse_CurrentByteIndex_getter(PyObject *self, void *) noexcept;
PyObject *xmlparse_namespace_prefixes_getter(PyObject *self, void *) noexcept;
int xmlparse_namespace_prefixes_setter(PyObject *self, PyObject *value, void *) noexcept;
PyObject *xmlparse_ordered_attributes_getter(PyObject *self, void *) noexcept;
int xmlparse_ordered_attributes_setter(PyObject *self, PyObject *value, void *) noexcept;
PyObject *xmlparse_specified_attributes_getter(PyObject *self, void *) noexcept;
int xmlparse_specified_attributes_setter(PyObject *self, PyObject *value, void *) noexcept;

// Lifetime slots.
void xmlparse_dealloc(PyObject *self) noexcept;
int xmlparse_traverse(PyObject *self, visitproc visit, void *arg) noexcept;
int xmlparse_clear(PyObject *self) noexcept;

// ---------------------------------------------------------------------------------------
// Attack protection (tagwire_limits.cpp)

// Expat's per-parser protection limits. Every value exists on every build; the setters
// themselves only where the linked Expat has them.
enum class ProtectionLimit : int {
    BillionLaughsMaximumAmplification,  // a real number of at least 1.0
    BillionLaughsActivationThreshold,   // bytes, 0 .. 2**64-1
    AllocTrackerMaximumAmplification,
    AllocTrackerActivationThreshold,
    Count
};

/// Whether the linked Expat has the setting (its entry point was found at build time).
bool have_protection_limit(ProtectionLimit which) noexcept;
// The parser method that sets it (a static string).
const char *protection_limit_method(ProtectionLimit which) noexcept;
/// Checks value and hands it to Expat: 0, or -1 with the error set (ValueError or
/// OverflowError for a value out of range, RuntimeError for a sub-parser, NotImplementedError
/// where Expat lacks the setting). May run Python (the value's conversion and repr).
int set_protection_limit(XML_Parser parser, ProtectionLimit which, PyObject *value) noexcept;

// The parser methods; each returns None.
PyObject *tagwire_xmlparser_SetBillionLaughsAttackProtectionMaximumAmplification(
    PyObject *self, PyObject *max_factor) noexcept;
PyObject *tagwire_xmlparser_SetBillionLaughsAttackProtectionActivationThreshold(
    PyObject *self, PyObject *threshold) noexcept;
PyObject *tagwire_xmlparser_SetAllocTrackerMaximumAmplification(PyObject *self,
                                                                PyObject *max_factor) noexcept;
PyObject *tagwire_xmlparser_SetAllocTrackerActivationThreshold(PyObject *self,
                                                               PyObject *threshold) noexcept;

// ---------------------------------------------------------------------------------------
// Pull-style event streams (tagwire_events.cpp)

/// Readies EventParser and the iterator types and makes the event names; false with the error set.
bool init_event_types() noexcept;
extern PyTypeObject eventparser_type;
PyObject *tagwire_iterparse(PyObject *module, PyObject *args, PyObject *kwargs) noexcept;

// ---------------------------------------------------------------------------------------
// Records: element values built in C (tagwire_records.cpp)

PyObject *tagwire_records(PyObject *module, PyObject *args, PyObject *kwargs) noexcept;
PyObject *tagwire_to_dict(PyObject *module, PyObject *args, PyObject *kwargs) noexcept;

// ---------------------------------------------------------------------------------------
// Attributes read on demand (tagwire_attributes.cpp)

/// Readies the mapping type and registers it as a collections.abc.Mapping; false with the
/// error set.
bool init_attributes_type() noexcept;
/// New reference: the attributes convert_attributes would put in a dict, as a read-only
/// mapping with the same keys (interned now) whose values are decoded when first read. It
/// owns a copy of the values and outlives the parser. May run Python (interning).
PyObject *lazy_attributes(xmlparser_object *self, const XML_Char **atts) noexcept;

// ---------------------------------------------------------------------------------------
// Unknown encodings (tagwire_encoding.cpp)

/// Describes one-byte encodings, and UTF-8 under other names, through the codec registry.
/// Runs Python (codec lookup and decoding).
int XMLCALL PyUnknownEncodingHandler(void *data, const XML_Char *name, XML_Encoding *info) noexcept;

#endif  // TAGWIRE_INTERNAL_H
