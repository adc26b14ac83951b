/* tagwire_consumer: a plain C extension module that drives an Expat parser of its own through
 * the entry points tagwire publishes in its capsule, with tagwire's unknown-encoding handler.
 * It sees only the public header, so it also proves that header is self-contained C. */

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <expat.h>

#include "tagwire.h"

/* Looked up on every call, as a consumer that imports lazily would. */
static const struct tagwire_expat_CAPI *get_capi(void) {
    /* PyCapsule_Import imports the module itself if needed and sets the exception when the import
       or the capsule's name fails, so NULL is passed on as it is. The record still belongs to the
       capsule; nothing here frees it. */
    const struct tagwire_expat_CAPI *capi = PyCapsule_Import(TAGWIRE_EXPAT_CAPI_NAME, 0);
    if (capi == NULL)
        return NULL;
    /* Compared by content, not by pointer: the publisher and this module are separate binaries,
       each with its own copy of the string. */
    if (capi->magic == NULL || strcmp(capi->magic, TAGWIRE_EXPAT_CAPI_MAGIC) != 0) {
        PyErr_Format(PyExc_ImportError, "unexpected magic in %s: %s", TAGWIRE_EXPAT_CAPI_NAME,
                     capi->magic ? capi->magic : "(null)");
        return NULL;
    }
    /* The sign is tested before the cast, since -1 would turn into a huge size_t and pass. A
       larger record is accepted, as only the fields known to this header are read; a shorter one
       would put the last of them past its end. */
    if (capi->size < 0 || (size_t)capi->size < sizeof(struct tagwire_expat_CAPI)) {
        PyErr_Format(PyExc_ImportError, "%s is %d bytes, this consumer needs %zu",
                     TAGWIRE_EXPAT_CAPI_NAME, (int)capi->size, sizeof(struct tagwire_expat_CAPI));
        return NULL;
    }
    return capi;
}

/* ---------------------------------------------------------------------------------------
 * Event recording: each callback appends one tuple to the run's list. After a failed
 * append the exception stays set and every later callback does nothing: the record has no
 * way to stop the parser, so the parse runs to its end silently. */

struct run {
    /* The reference is owned by consumer_parse; the callbacks only append through it. */
    PyObject *events;
    /* Set to 1 once an event could not be built or appended, and not reset during the run. */
    int failed;
};

/* Takes over the reference to event and accepts NULL, so callers can pass a Py_BuildValue result
   straight in without checking it. */
static void add_event(struct run *run, PyObject *event) {
    if (event == NULL || PyList_Append(run->events, event) < 0)
        run->failed = 1;
    /* PyList_Append takes a reference of its own, so ours is dropped on success and failure alike. */
    Py_XDECREF(event);
}

/* Expat passes attributes as one flat array of names and values ending in NULL, and the event
   keeps that shape: <a x="1" y="2"> gives ("start", "a", ["x", "1", "y", "2"]). */
static void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **atts) {
    struct run *run = data;
    PyObject *attributes;
    if (run->failed)
        return;
    attributes = PyList_New(0);
    /* A failure inside clears the list, and testing the list first ends the loop there; text is
       still released on that path. */
    for (; attributes != NULL && *atts != NULL; ++atts) {
        PyObject *text = PyUnicode_FromString(*atts);
        if (text == NULL || PyList_Append(attributes, text) < 0)
            Py_CLEAR(attributes);
        Py_XDECREF(text);
    }
    if (attributes == NULL) {
        run->failed = 1;
        return;
    }
    /* The N format hands the list's reference to the tuple, so there is no Py_DECREF for it here. */
    add_event(run, Py_BuildValue("(ssN)", "start", name, attributes));
}

static void XMLCALL on_end(void *data, const XML_Char *name) {
    struct run *run = data;
    if (!run->failed)
        add_event(run, Py_BuildValue("(ss)", "end", name));
}

/* The text has no terminating NUL, hence s# with an explicit length, which must be a Py_ssize_t
   under PY_SSIZE_T_CLEAN. Expat may split one stretch of text over several calls, and each becomes
   an event of its own. */
static void XMLCALL on_data(void *data, const XML_Char *s, int len) {
    struct run *run = data;
    if (!run->failed)
        add_event(run, Py_BuildValue("(ss#)", "data", s, (Py_ssize_t)len));
}

/* Receives markup that has no handler of its own, such as the XML declaration; registered only
   when the caller passes default=True. */
static void XMLCALL on_default(void *data, const XML_Char *s, int len) {
    struct run *run = data;
    if (!run->failed)
        add_event(run, Py_BuildValue("(ss#)", "default", s, (Py_ssize_t)len));
}

static void XMLCALL on_comment(void *data, const XML_Char *text) {
    struct run *run = data;
    if (!run->failed)
        add_event(run, Py_BuildValue("(ss)", "comment", text));
}

static void XMLCALL on_pi(void *data, const XML_Char *target, const XML_Char *text) {
    struct run *run = data;
    if (!run->failed)
        add_event(run, Py_BuildValue("(sss)", "pi", target, text));
}

/* The z formats turn an absent identifier into None: <!DOCTYPE a> gives ("doctype", "a", None,
   None, 0). */
static void XMLCALL on_doctype(void *data, const XML_Char *name, const XML_Char *sysid,
                               const XML_Char *pubid, int has_internal_subset) {
    struct run *run = data;
    if (!run->failed)
        add_event(run, Py_BuildValue("(sszzi)", "doctype", name, sysid, pubid,
                                     has_internal_subset));
}

/* Expat passes a NULL prefix for the default namespace and a NULL uri for xmlns=""; both are
   recorded as None. */
static void XMLCALL on_ns_start(void *data, const XML_Char *prefix, const XML_Char *uri) {
    struct run *run = data;
    if (!run->failed)
        add_event(run, Py_BuildValue("(szz)", "ns-start", prefix, uri));
}

static void XMLCALL on_ns_end(void *data, const XML_Char *prefix) {
    struct run *run = data;
    if (!run->failed)
        add_event(run, Py_BuildValue("(sz)", "ns-end", prefix));
}

/* ---------------------------------------------------------------------------------------
 * Module functions */

/* Expat's memory comes from the interpreter here too: the GIL is held throughout. */
static const XML_Memory_Handling_Suite memory_suite = {PyMem_Malloc, PyMem_Realloc, PyMem_Free};

static const uint8_t salt16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

/* Feeds the document and leaves an exception set on failure; returns 0 or -1. */
static int feed(const struct tagwire_expat_CAPI *capi, XML_Parser parser, const char *data,
                Py_ssize_t size, Py_ssize_t chunk) {
    Py_ssize_t done = 0;
    enum XML_Status status = XML_STATUS_OK;
    /* Expat takes lengths as int, so this bound keeps the casts below in range. Zero or a negative
       chunk means the whole document in one call. */
    if (chunk <= 0 || chunk > INT_MAX)
        chunk = INT_MAX;
    if (size > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "document too large for one Expat call");
        return -1;
    }
    /* The strict comparison leaves the last piece for the final call: 8 bytes in chunks of 4 go as
       4, then 4 marked final; 10 bytes go as 4, 4, then 2. An empty document gets just the final
       call, with length 0. */
    while (status == XML_STATUS_OK && size - done > chunk) {
        status = capi->parse(parser, data + done, (int)chunk, 0);
        done += chunk;
    }
    if (status == XML_STATUS_OK)
        status = capi->parse(parser, data + done, (int)(size - done), 1);
    /* Tested before the status for two reasons: a failed callback can leave the status OK, and a
       Python exception must not be replaced by the RuntimeError below. */
    if (PyErr_Occurred())
        return -1; /* a failed callback, or tagwire's encoding handler refusing a codec */
    if (status != XML_STATUS_OK) {
        enum XML_Error code = capi->get_error_code(parser);
        PyObject *args = Py_BuildValue("(izkk)", (int)code, capi->error_string(code),
                                       capi->get_current_line_number(parser),
                                       capi->get_current_column_number(parser));
        if (args != NULL) {
            /* A tuple given as the value becomes the exception's arguments, so args reads (code,
               message, line, column). If building it failed, that error is already set. */
            PyErr_SetObject(PyExc_RuntimeError, args);
            Py_DECREF(args);
        }
        return -1;
    }
    return 0;
}

PyDoc_STRVAR(parse__doc__,
             "parse($module, data, /, encoding=None, namespace_separator=None, default=False,\n"
             "      chunk=0)\n--\n\n"
             "Parse bytes with an Expat parser made through tagwire.expat_CAPI and return the\n"
             "events as a list of tuples. An Expat error raises RuntimeError(code, message,\n"
             "line, column); chunk > 0 feeds that many bytes per call.");

/* The run record lives on this stack frame and the parser points at it, so the parser must be
   freed before returning. */
static PyObject *consumer_parse(PyObject *module, PyObject *args, PyObject *kwargs) {
    static char *keywords[] = {"", "encoding", "namespace_separator", "default", "chunk", NULL};
    const char *data, *encoding = NULL, *separator = NULL;
    Py_ssize_t size, chunk = 0;
    int use_default = 0;
    const struct tagwire_expat_CAPI *capi;
    struct run run = {NULL, 0};
    XML_Parser parser;
    int failed;

    (void)module;
    /* The empty first keyword makes data positional-only. The buffer is borrowed from the
       arguments, which outlive the call, so it is not copied. */
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y#|zzpn:parse", keywords, &data, &size,
                                     &encoding, &separator, &use_default, &chunk))
        return NULL;
    capi = get_capi();
    if (capi == NULL)
        return NULL;
    run.events = PyList_New(0);
    if (run.events == NULL)
        return NULL;
    /* A separator other than NULL turns on namespace processing, and Expat then joins URI and
       local name with its first character. */
    parser = capi->parser_create_mm(NULL, &memory_suite, separator);
    if (parser == NULL) {
        Py_DECREF(run.events);
        return PyErr_NoMemory();
    }
    capi->set_user_data(parser, &run);
    /* Expat takes salts only before parsing starts, so both calls come ahead of feed. */
    capi->set_hash_salt(parser, 0x5eedUL);
    /* The entry can be NULL even in a record of full size, so the size check in get_capi does not
       cover it. */
    if (capi->set_hash_salt_16_bytes != NULL)
        capi->set_hash_salt_16_bytes(parser, salt16);
    capi->set_unknown_encoding_handler(parser, capi->unknown_encoding_handler, NULL);
    capi->set_element_handler(parser, on_start, on_end);
    capi->set_character_data_handler(parser, on_data);
    capi->set_comment_handler(parser, on_comment);
    capi->set_processing_instruction_handler(parser, on_pi);
    capi->set_start_doctype_decl_handler(parser, on_doctype);
    if (separator != NULL)
        capi->set_namespace_decl_handler(parser, on_ns_start, on_ns_end);
    /* The expand variant leaves internal entities expanded; Expat's plain default handler would
       stop that. */
    if (use_default)
        capi->set_default_handler_expand(parser, on_default);

    /* Must precede the first parse call; the name given here overrides the document's own
       declaration. */
    if (encoding != NULL && capi->set_encoding(parser, encoding) != XML_STATUS_OK) {
        PyErr_SetString(PyExc_ValueError, "set_encoding refused the encoding");
        failed = 1;
    } else {
        /* run.failed is tested as well, so a list with an event missing is not returned as a
           success. */
        failed = feed(capi, parser, data, size, chunk) < 0 || run.failed;
    }
    capi->parser_free(parser);
    if (failed) {
        Py_DECREF(run.events);
        return NULL;
    }
    return run.events;
}

PyDoc_STRVAR(header_version__doc__,
             "header_version($module, /)\n--\n\n"
             "The XML_MAJOR_VERSION, XML_MINOR_VERSION and XML_MICRO_VERSION this module saw.");

static PyObject *consumer_header_version(PyObject *module, PyObject *unused) {
    (void)module;
    (void)unused;
    /* These are macros from expat.h, fixed when this module was compiled, not read from the
       capsule. */
    return Py_BuildValue("(iii)", XML_MAJOR_VERSION, XML_MINOR_VERSION, XML_MICRO_VERSION);
}

PyDoc_STRVAR(record_layout__doc__,
             "record_layout($module, /)\n--\n\n"
             "sizeof the capsule record and the offset of each field, as this compiler lays\n"
             "them out from the public header.");

/* Offsets from addresses inside one instance, which needs no header beyond the three. */
static const struct tagwire_expat_CAPI layout_probe;
/* Makes the reported name and the address from one token, so they cannot drift apart. */
#define FIELD(name) {#name, (const char *)&layout_probe.name}

/* Holds addresses, which C allows in a static initialiser; the subtraction that yields the offset
   waits for consumer_record_layout. */
static const struct {
    const char *name;
    const char *address;
} record_fields[] = {
    FIELD(magic),
    FIELD(size),
    FIELD(major_version),
    FIELD(minor_version),
    FIELD(micro_version),
    FIELD(error_string),
    FIELD(get_error_code),
    FIELD(get_current_column_number),
    FIELD(get_current_line_number),
    FIELD(parse),
    FIELD(parser_create_mm),
    FIELD(parser_free),
    FIELD(set_character_data_handler),
    FIELD(set_comment_handler),
    FIELD(set_default_handler_expand),
    FIELD(set_element_handler),
    FIELD(set_namespace_decl_handler),
    FIELD(set_processing_instruction_handler),
    FIELD(set_unknown_encoding_handler),
    FIELD(set_user_data),
    FIELD(set_start_doctype_decl_handler),
    FIELD(set_encoding),
    FIELD(unknown_encoding_handler),
    FIELD(set_hash_salt),
    FIELD(set_reparse_deferral_enabled),
    FIELD(set_hash_salt_16_bytes),
};

static PyObject *consumer_record_layout(PyObject *module, PyObject *unused) {
    PyObject *fields = PyList_New(0);
    size_t i;
    (void)module;
    (void)unused;
    if (fields == NULL)
        return NULL;
    /* The bound comes from the table, so a new field needs just its FIELD line. */
    for (i = 0; i < sizeof record_fields / sizeof record_fields[0]; ++i) {
        /* Both pointers are to char, so the difference is in bytes. */
        PyObject *item = Py_BuildValue("(sn)", record_fields[i].name,
                                       (Py_ssize_t)(record_fields[i].address -
                                                    (const char *)&layout_probe));
        if (item == NULL || PyList_Append(fields, item) < 0) {
            Py_XDECREF(item);
            Py_DECREF(fields);
            return NULL;
        }
        Py_DECREF(item);
    }
    return Py_BuildValue("{snsN}", "sizeof", (Py_ssize_t)sizeof(struct tagwire_expat_CAPI),
                         "fields", fields);
}

/* parse takes a third argument, kwargs, so it is cast through void (*)(void) to fit the
   PyCFunction slot; METH_KEYWORDS makes the interpreter call it with all three. */
static PyMethodDef consumer_methods[] = {
    {"parse", (PyCFunction)(void (*)(void))consumer_parse, METH_VARARGS | METH_KEYWORDS,
     parse__doc__},
    {"header_version", consumer_header_version, METH_NOARGS, header_version__doc__},
    {"record_layout", consumer_record_layout, METH_NOARGS, record_layout__doc__},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef consumer_module = {
    PyModuleDef_HEAD_INIT,
    "tagwire_consumer",
    "Drives Expat through tagwire.expat_CAPI, for tagwire's tests.",
    -1,
    consumer_methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC PyInit_tagwire_consumer(void) {
    PyObject *module = PyModule_Create(&consumer_module);
#ifdef Py_GIL_DISABLED
    /* Each call drives a parser of its own: nothing is shared, the GIL may stay off. */
    if (module != NULL && PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return NULL;
    }
#endif
    return module;
}
