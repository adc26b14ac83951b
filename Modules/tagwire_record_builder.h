// tagwire_record_builder.h: what a record stream (records, to_dict) adds to an EventParser:
// the options that shape its values, and the values of the elements being built. Each
// element's value is made as the ecosystem's XML-to-dict converter makes it: its text, None,
// or a dict of its attributes, its children under their names (a list for a name that
// repeats) and its text.
#ifndef TAGWIRE_RECORD_BUILDER_H
#define TAGWIRE_RECORD_BUILDER_H

#include "tagwire_keywords.h"

namespace tagwire {

struct eventparser_object;

// One open element whose value is being built.
struct RecordFrame {
    PyObject *item;         // strong; the element's dict once it has an entry, else null
    PyObject *key;          // strong; its name, the key in the enclosing dict; null for the
                            // frame of the whole document
    Py_ssize_t text_start;  // where its own text begins in the builder's text
};

struct RecordBuilder {
    // The shape of the values, fixed when the stream is made.
    PyObject *attr_prefix;  // strong str, whose UTF-8 form (no NUL) the hidden parser puts
    const char *prefix_utf8;  // before attribute names: these bytes, kept by attr_prefix
    size_t prefix_len;
    PyObject *xmlns_key;    // strong; attr_prefix + "xmlns", the key of the declarations
    PyObject *text_key;     // strong str
    PyObject *comment_key;  // strong str, or null: comments are dropped
    PyObject *force_names;  // strong set of the keys whose values are always lists, or null
    bool force_all;         // force_list=True: every key's value is a list
    bool strip;             // strip_whitespace
    bool whole;             // to_dict: the document is the one record, frames[0] its frame
    // The open elements inside the record, outermost first: frames[0 .. open). Outside a
    // record (records() only) open is 0 and nothing is built.
    RecordFrame *frames;    // PyMem
    Py_ssize_t open;
    Py_ssize_t frames_size;
    // The text of the open elements, each element's after its parent's so far: an element
    // that ends takes its own off the end, and its parent's text goes on from there.
    TextBuffer text;
    // With a namespace separator: the declarations of the start tag about to be reported,
    // prefix ("" for the default namespace) to URI (None for xmlns=""), or null for none.
    PyObject *declarations;  // strong dict
};

/// A new builder from the arguments of records (whole false) or to_dict (whole true),
/// argument errors naming fname; null with the error set. May run Python (conversions).
RecordBuilder *make_record_builder(const char *fname, Arguments &values, bool whole) noexcept;
/// Drops the builder's references (which may run Python) and frees it; null does nothing.
void free_record_builder(RecordBuilder *builder) noexcept;
/// Visits the references the builder holds.
int traverse_record_builder(const RecordBuilder *builder, visitproc visit, void *arg) noexcept;

/// Gives Expat the callbacks of a record stream, and the parser its attribute prefix
/// (tagwire_record_callbacks.cpp).
void register_record_callbacks(eventparser_object *self, bool forbid_dtd, bool forbid_entities,
                               bool namespaces) noexcept;
/// At the end of a document that ended well: to_dict's value of the whole document is
/// queued; false when that fails (the error pending).
bool end_of_records(eventparser_object *self) noexcept;

}  // namespace tagwire

#endif  // TAGWIRE_RECORD_BUILDER_H
