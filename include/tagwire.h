/* tagwire.h: the table of Expat entry points that the tagwire module publishes
 * for other native extension modules.
 *
 * Usage from a consumer (C or C++), with the interpreter lock held (an attached
 * thread state, on a free-threaded interpreter):
 *
 *     const struct tagwire_expat_CAPI *capi =
 *         (const struct tagwire_expat_CAPI *)PyCapsule_Import(TAGWIRE_EXPAT_CAPI_NAME, 0);
 *     if (capi == NULL) return NULL;                       // ImportError or AttributeError set
 *     if (strcmp(capi->magic, TAGWIRE_EXPAT_CAPI_MAGIC) != 0
 *         || (size_t)capi->size < sizeof(struct tagwire_expat_CAPI)) { ...refuse... }
 *     XML_Parser p = capi->parser_create_mm(NULL, NULL, NULL);
 *     capi->set_unknown_encoding_handler(p, capi->unknown_encoding_handler, NULL);
 *
 * The record is a constant: it lives for the whole process and its values
 * never change. The version fields give the Expat headers tagwire was built
 * with; the function pointers point into the Expat library loaded in the
 * process (into tagwire itself when it carries its own Expat). An entry point
 * that the Expat tagwire was built against lacked (set_hash_salt_16_bytes
 * before Expat 2.8, set_reparse_deferral_enabled before 2.6; the build probes
 * for each symbol) is null, even if the Expat loaded at run time has it; so is
 * one that the system's Expat loaded at run time lacks: test before calling.
 *
 * unknown_encoding_handler asks the interpreter's codecs, so a parser that has
 * it registered must be fed while holding the interpreter lock; so must one
 * whose memory suite allocates from the interpreter. A parser made with a null
 * suite uses Expat's malloc. The record and the handler keep no state: parsers
 * in several threads may use them at once, each parser in one thread at a time.
 */
#ifndef TAGWIRE_H
#define TAGWIRE_H

#include <stdint.h>
#include <expat.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAGWIRE_EXPAT_CAPI_NAME "tagwire.expat_CAPI"
#define TAGWIRE_EXPAT_CAPI_MAGIC "tagwire.expat_CAPI 1.1"

struct tagwire_expat_CAPI {
    const char *magic; /* TAGWIRE_EXPAT_CAPI_MAGIC */
    int32_t size;      /* sizeof(struct tagwire_expat_CAPI) */
    int32_t major_version;
    int32_t minor_version;
    int32_t micro_version;
    /* Expat functions, exactly as Expat declares them. */
    const XML_LChar *(XMLCALL *error_string)(enum XML_Error code);
    enum XML_Error(XMLCALL *get_error_code)(XML_Parser parser);
    XML_Size(XMLCALL *get_current_column_number)(XML_Parser parser);
    XML_Size(XMLCALL *get_current_line_number)(XML_Parser parser);
    enum XML_Status(XMLCALL *parse)(XML_Parser parser, const char *s, int len, int isFinal);
    XML_Parser(XMLCALL *parser_create_mm)(const XML_Char *encoding,
                                          const XML_Memory_Handling_Suite *memsuite,
                                          const XML_Char *namespaceSeparator);
    void(XMLCALL *parser_free)(XML_Parser parser);
    void(XMLCALL *set_character_data_handler)(XML_Parser parser,
                                              XML_CharacterDataHandler handler);
    void(XMLCALL *set_comment_handler)(XML_Parser parser, XML_CommentHandler handler);
    void(XMLCALL *set_default_handler_expand)(XML_Parser parser, XML_DefaultHandler handler);
    void(XMLCALL *set_element_handler)(XML_Parser parser, XML_StartElementHandler start,
                                       XML_EndElementHandler end);
    void(XMLCALL *set_namespace_decl_handler)(XML_Parser parser,
                                              XML_StartNamespaceDeclHandler start,
                                              XML_EndNamespaceDeclHandler end);
    void(XMLCALL *set_processing_instruction_handler)(XML_Parser parser,
                                                      XML_ProcessingInstructionHandler handler);
    void(XMLCALL *set_unknown_encoding_handler)(XML_Parser parser,
                                                XML_UnknownEncodingHandler handler,
                                                void *encodingHandlerData);
    void(XMLCALL *set_user_data)(XML_Parser parser, void *userData);
    void(XMLCALL *set_start_doctype_decl_handler)(XML_Parser parser,
                                                  XML_StartDoctypeDeclHandler start);
    enum XML_Status(XMLCALL *set_encoding)(XML_Parser parser, const XML_Char *encoding);
    /* tagwire's own handler for encodings Expat lacks (one-byte codecs, and UTF-8 under other
       names); it needs no handler data. */
    int(XMLCALL *unknown_encoding_handler)(void *encodingHandlerData, const XML_Char *name,
                                           XML_Encoding *info);
    int(XMLCALL *set_hash_salt)(XML_Parser parser, unsigned long hash_salt);
    /* Null when the build found no such symbol in its Expat, or the Expat loaded lacks it. */
    XML_Bool(XMLCALL *set_reparse_deferral_enabled)(XML_Parser parser, XML_Bool enabled);
    XML_Bool(XMLCALL *set_hash_salt_16_bytes)(XML_Parser parser, const uint8_t entropy[16]);
};

#ifdef __cplusplus
}
#endif

#endif /* TAGWIRE_H */
