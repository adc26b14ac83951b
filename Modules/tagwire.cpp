// tagwire.cpp: the module's entry point, its definition and every static table
// (handlers, methods, members, attributes, the parser type and the capsule record).
#include <cstddef>
#include <type_traits>

#include "tagwire_expat_check.h"
#include "tagwire_expat_api.h"
#include "tagwire_internal.h"
#include "tagwire.h"

// Designated initialisers leave the remaining type slots empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#ifndef TAGWIRE_SOURCE_PATH
#define TAGWIRE_SOURCE_PATH "Modules/tagwire.cpp"
#endif

using tagwire::OwnedRef;

// Path text that the build can replace by defining TAGWIRE_SOURCE_PATH. A const at namespace scope
// has internal linkage unless an earlier declaration says extern, so other translation units reach
// this array only through such a declaration.
const char source_path[] = TAGWIRE_SOURCE_PATH;

// ---------------------------------------------------------------------------------------
// Handler registry

namespace {

// Declared but not defined: a setter that does not match the specialisation below fails to compile
// instead of getting a wrong callback type.
template <typename>
struct setter_traits;
// Matches a pointer to a void function taking a parser and one callback, and deduces the callback
// type from it. XML_SetCommentHandler takes (XML_Parser, XML_CommentHandler), so its callback is
// XML_CommentHandler.
template <typename Callback>
struct setter_traits<void (*)(XML_Parser, Callback)> {
    using callback = Callback;
};
// Takes the setter itself as the template argument, so a table row names the Expat function once
// and the callback type follows from it; the two cannot drift apart.
template <auto Setter>
using callback_of = typename setter_traits<decltype(Setter)>::callback;

// Restores the callback's exact type before Expat sees it, so every call is type-exact.
template <auto Setter>
void set_erased(XML_Parser parser, xmlhandler handler) noexcept {
    // A function pointer may be cast to another function pointer type and back without loss, but
    // calling it through the wrong type is undefined. This is the cast back: entry() stored the
    // pointer as xmlhandler after converting it to this same callback type.
    Setter(parser, reinterpret_cast<callback_of<Setter>>(handler));
}

// A callback of the given type that does nothing; an int result of 1 lets Expat go on.
template <typename Callback>
struct idle_of;
// Splits a callback type into its result and arguments, so one template yields a matching idle
// function for each signature in the table.
template <typename R, typename... Args>
struct idle_of<R (*)(Args...)> {
    // XMLCALL is Expat's calling convention; the function needs it to be convertible to the Expat
    // callback type on platforms where it differs from the default one.
    static R XMLCALL call(Args...) noexcept {
        // The return is compiled only for callbacks with a result. For XML_CommentHandler, which
        // returns void, the body is empty; for XML_NotStandaloneHandler, which returns int, it
        // gives 1, where 0 would make Expat stop with XML_ERROR_NOT_STANDALONE.
        if constexpr (!std::is_void_v<R>)
            return 1;
    }
};

// Builds one row of handler_table from an Expat setter, the trampoline to install and an optional
// idle callback. With no third template argument the generated idle_of function is used, and the
// row keeps an idle pointer only if idle_need is not none. So the CommentHandler row has a null
// idle, the DefaultHandler row (IdleNeed::token) has the generated one, and the
// CharacterDataHandler row has the noop_character_data_handler it names.
template <auto Setter, auto Trampoline, auto Idle = &idle_of<callback_of<Setter>>::call>
handler_info entry(const char *name, const char *event, int line,
                   IdleNeed idle_need = IdleNeed::none) noexcept {
    using Callback = callback_of<Setter>;
    // Tests for convertible rather than identical types because noexcept is part of a function's
    // type: a noexcept trampoline converts to Expat's plain callback type but is not the same
    // type.
    static_assert(std::is_convertible_v<decltype(Trampoline), Callback>,
                  "trampoline does not have the callback type its Expat setter takes");
    // The generated idle function is itself noexcept, so it too passes by conversion. The check
    // covers rows whose idle_need is none as well, since the Idle argument is still formed for
    // them.
    static_assert(std::is_convertible_v<decltype(Idle), Callback>,
                  "idle callback does not have the callback type its Expat setter takes");
    // Callback(...) is a cast that would also force an unrelated pointer through, so the
    // assertions above are what rejects a wrong signature. It has to come before the cast to
    // xmlhandler, because set_erased casts back to exactly this type. The getset member stays
    // empty until add_handler_descriptors fills it in.
    return {.name = name,
            .setter = set_erased<Setter>,
            .handler = reinterpret_cast<xmlhandler>(Callback(Trampoline)),
            .getset = {},
            .idle = idle_need == IdleNeed::none ? nullptr
                                                : reinterpret_cast<xmlhandler>(Callback(Idle)),
            .idle_need = idle_need,
            .event = event,
            .line = line};
}

}  // namespace

// The event names and lines are those of the traceback entry a failed handler gets.
handler_info handler_table[] = {
    entry<XML_SetStartElementHandler, my_StartElementHandler>("StartElementHandler",
                                                              "StartElement", 423),
    entry<XML_SetEndElementHandler, my_EndElementHandler>("EndElementHandler", "EndElement",
                                                          475),
    entry<XML_SetProcessingInstructionHandler, my_ProcessingInstructionHandler>(
        "ProcessingInstructionHandler", "ProcessingInstruction", 479),
    entry<XML_SetCharacterDataHandler, my_CharacterDataHandler, noop_character_data_handler>(
        "CharacterDataHandler", "CharacterData", 288, IdleNeed::handler),
    entry<XML_SetUnparsedEntityDeclHandler, my_UnparsedEntityDeclHandler>(
        "UnparsedEntityDeclHandler", "UnparsedEntityDecl", 485),
    entry<XML_SetNotationDeclHandler, my_NotationDeclHandler>("NotationDeclHandler",
                                                              "NotationDecl", 625),
    entry<XML_SetStartNamespaceDeclHandler, my_StartNamespaceDeclHandler>(
        "StartNamespaceDeclHandler", "StartNamespaceDecl", 635),
    entry<XML_SetEndNamespaceDeclHandler, my_EndNamespaceDeclHandler>(
        "EndNamespaceDeclHandler", "EndNamespaceDecl", 642),
    entry<XML_SetCommentHandler, my_CommentHandler>("CommentHandler", "Comment", 647),
    entry<XML_SetStartCdataSectionHandler, my_StartCdataSectionHandler>(
        "StartCdataSectionHandler", "StartCdataSection", 651),
    entry<XML_SetEndCdataSectionHandler, my_EndCdataSectionHandler>(
        "EndCdataSectionHandler", "EndCdataSection", 655),
    entry<XML_SetDefaultHandler, my_DefaultHandler>("DefaultHandler", "Default", 659,
                                                    IdleNeed::token),
    entry<XML_SetDefaultHandlerExpand, my_DefaultHandlerExpandHandler>(
        "DefaultHandlerExpand", "DefaultHandlerExpand", 663, IdleNeed::token),
    entry<XML_SetNotStandaloneHandler, my_NotStandaloneHandler>("NotStandaloneHandler",
                                                                "NotStandalone", 668),
    entry<XML_SetExternalEntityRefHandler, my_ExternalEntityRefHandler>(
        "ExternalEntityRefHandler", "ExternalEntityRef", 672),
    entry<XML_SetStartDoctypeDeclHandler, my_StartDoctypeDeclHandler,
          idle_start_doctype_decl_handler>("StartDoctypeDeclHandler", "StartDoctypeDecl", 687,
                                           IdleNeed::doctype),
    entry<XML_SetEndDoctypeDeclHandler, my_EndDoctypeDeclHandler>("EndDoctypeDeclHandler",
                                                                  "EndDoctypeDecl", 695),
    entry<XML_SetEntityDeclHandler, my_EntityDeclHandler>("EntityDeclHandler", "EntityDecl",
                                                          497),
    entry<XML_SetXmlDeclHandler, my_XmlDeclHandler>("XmlDeclHandler", "XmlDecl", 514),
    entry<XML_SetElementDeclHandler, my_ElementDeclHandler>("ElementDeclHandler",
                                                            "ElementDecl", 589),
    entry<XML_SetAttlistDeclHandler, my_AttlistDeclHandler>("AttlistDeclHandler",
                                                            "AttlistDecl", 604),
    entry<XML_SetSkippedEntityHandler, my_SkippedEntityHandler>("SkippedEntityHandler",
                                                                "SkippedEntity", 617),
    {},  // end marker
};
// The extra element is the end marker, whose null name stops the loop in add_handler_descriptors.
// The table has 22 handlers and the marker, 23 elements, so handler_count has to be 22; adding a
// row without raising the count stops the build.
static_assert(sizeof(handler_table) / sizeof(handler_table[0]) == handler_count + 1);

// ---------------------------------------------------------------------------------------
// The parser type

namespace {

// Lets functions of several signatures share the one pointer type that PyMethodDef has. CPython
// chooses the signature to call from the METH_ flags, and this cast removes the compiler's check,
// so the flags in a row must match the real function: METH_O passes one object, METH_FASTCALL an
// argument array and a count.
template <typename F>
PyCFunction as_cfunction(F f) noexcept {
    // GCC treats void (*)() as a wildcard for -Wcast-function-type, so going through it avoids the
    // warning that a direct cast between unlike signatures would give.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Every entry point of a parser holds its family's lock (tagwire_guard.h).
template <auto Entry>
constexpr auto locked = tagwire::guarded<ParserGuard, Entry>;

// CPython takes the text before the "--" line as __text_signature__ and shows only the rest as
// __doc__. The first line must therefore start with the method's name and keep this layout, or the
// signature would turn up as ordinary help text. The lone slash marks the parameters before it as
// positional only.
PyDoc_STRVAR(Parse__doc__,
             "Parse($self, data, isfinal=False, /)\n--\n\nParse XML data.\n\n"
             "`isfinal' should be true at end of input.");
PyDoc_STRVAR(ParseFile__doc__,
             "ParseFile($self, file, /)\n--\n\nParse XML data from file-like object.");
PyDoc_STRVAR(SetBase__doc__, "SetBase($self, base, /)\n--\n\nSet the base URL for the parser.");
PyDoc_STRVAR(GetBase__doc__,
             "GetBase($self, /)\n--\n\nReturn base URL string for the parser.");
PyDoc_STRVAR(GetInputContext__doc__,
             "GetInputContext($self, /)\n--\n\n"
             "Return the untranslated text of the input that caused the current event.\n\n"
             "If the event was generated by a large amount of text (such as a start tag\n"
             "for an element with many attributes), not all of the text may be available.");
// The marker <unrepresentable> is not a Python expression, so inspect.signature cannot build a
// signature from this text; the default for encoding has no Python spelling to show here.
PyDoc_STRVAR(ExternalEntityParserCreate__doc__,
             "ExternalEntityParserCreate($self, context, encoding=<unrepresentable>,\n"
             "                           /)\n--\n\n"
             "Create a parser for parsing an external entity based on the information "
             "passed to the ExternalEntityRefHandler.");
PyDoc_STRVAR(SetParamEntityParsing__doc__,
             "SetParamEntityParsing($self, flag, /)\n--\n\n"
             "Controls parsing of parameter entities (including the external DTD subset).\n\n"
             "Possible flag values are XML_PARAM_ENTITY_PARSING_NEVER,\n"
             "XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE and\n"
             "XML_PARAM_ENTITY_PARSING_ALWAYS. Returns true if setting the flag\n"
             "was successful.");
PyDoc_STRVAR(UseForeignDTD__doc__,
             "UseForeignDTD($self, flag=True, /)\n--\n\n"
             "Allows the application to provide an artificial external subset if one is not "
             "specified as part of the document instance.\n\n"
             "This readily allows the use of a 'default' document type controlled by the\n"
             "application, while still getting the advantage of providing document type\n"
             "information to the parser. 'flag' defaults to True if not provided.");
PyDoc_STRVAR(SetReparseDeferralEnabled__doc__,
             "SetReparseDeferralEnabled($self, enabled, /)\n--\n\n"
             "Enable/Disable reparse deferral; enabled by default with Expat >=2.6.0.");
PyDoc_STRVAR(GetReparseDeferralEnabled__doc__,
             "GetReparseDeferralEnabled($self, /)\n--\n\n"
             "Retrieve reparse deferral enabled status; always returns false with Expat "
             "<2.6.0.");

// What the four protection settings have in common. Each method exists only where the
// linked Expat has its entry point, so its docstring may go unused.
#define PROTECTION_DOC_TAIL                                                              \
    "It applies to the input fed from then on. Returns None. Expat's defaults are\n"     \
    "listed in tagwire.features. A sub-parser shares the limits of the parser it was\n" \
    "created from and refuses the setting with RuntimeError."
// As an example of the factor: a document of 1,000 bytes whose entities add 49,000 bytes of
// replacement text has made Expat process 50,000 bytes, a factor of 50. A max_factor of 40 would
// stop it, though only once the activation threshold has been passed.
[[maybe_unused]] PyDoc_STRVAR(
    SetBillionLaughsAttackProtectionMaximumAmplification__doc__,
    "SetBillionLaughsAttackProtectionMaximumAmplification($self, max_factor, /)\n--\n\n"
    "Sets the maximum amplification factor tolerated for entity expansion.\n\n"
    "The factor is the bytes Expat processes (the document, entity replacement\n"
    "text and external entities) divided by the bytes of the document. Past the\n"
    "activation threshold, a larger factor stops parsing with\n"
    "XML_ERROR_AMPLIFICATION_LIMIT_BREACH. max_factor is a real number of at\n"
    "least 1.0.\n\n" PROTECTION_DOC_TAIL);
[[maybe_unused]] PyDoc_STRVAR(
    SetBillionLaughsAttackProtectionActivationThreshold__doc__,
    "SetBillionLaughsAttackProtectionActivationThreshold($self, threshold, /)\n--\n\n"
    "Sets the number of bytes from which the entity expansion limit applies.\n\n"
    "Until Expat has processed this many bytes, any amplification is tolerated.\n"
    "threshold is an integer from 0 to 2**64-1.\n\n" PROTECTION_DOC_TAIL);
// Here the factor counts memory held rather than bytes processed. With a document of 1,000 bytes
// and a max_factor of 100, an allocation that would bring the total above 100,000 bytes fails once
// the activation threshold has been passed.
[[maybe_unused]] PyDoc_STRVAR(
    SetAllocTrackerMaximumAmplification__doc__,
    "SetAllocTrackerMaximumAmplification($self, max_factor, /)\n--\n\n"
    "Sets the maximum amplification factor tolerated for memory allocation.\n\n"
    "The factor is the bytes Expat holds allocated divided by the bytes of the\n"
    "document. Past the activation threshold, an allocation that would raise it\n"
    "above max_factor fails, which stops parsing with XML_ERROR_NO_MEMORY.\n"
    "max_factor is a real number of at least 1.0.\n\n" PROTECTION_DOC_TAIL);
[[maybe_unused]] PyDoc_STRVAR(
    SetAllocTrackerActivationThreshold__doc__,
    "SetAllocTrackerActivationThreshold($self, threshold, /)\n--\n\n"
    "Sets the number of allocated bytes from which the allocation limit applies.\n\n"
    "Until Expat holds this many bytes, any allocation is tolerated. threshold is\n"
    "an integer from 0 to 2**64-1.\n\n" PROTECTION_DOC_TAIL);
#undef PROTECTION_DOC_TAIL

// PyType_Ready turns these rows into method descriptors in the type's dict. The function in each
// row is wrapped in locked, so a new method should be wrapped too, or it would run without the
// family's lock. The protection rows pass two filters: the #ifdefs remove what the build's Expat
// lacks, and drop_missing_protection_methods later removes what the loaded one lacks, finding the
// methods by the names given here. The null row ends the table.
PyMethodDef xmlparse_methods[] = {
    {"Parse", as_cfunction(locked<tagwire_xmlparser_Parse>), METH_FASTCALL, Parse__doc__},
    {"ParseFile", as_cfunction(locked<tagwire_xmlparser_ParseFile>), METH_O, ParseFile__doc__},
    {"SetBase", as_cfunction(locked<tagwire_xmlparser_SetBase>), METH_O, SetBase__doc__},
    {"GetBase", as_cfunction(locked<tagwire_xmlparser_GetBase>), METH_NOARGS, GetBase__doc__},
    {"GetInputContext", as_cfunction(locked<tagwire_xmlparser_GetInputContext>), METH_NOARGS,
     GetInputContext__doc__},
    {"ExternalEntityParserCreate",
     as_cfunction(locked<tagwire_xmlparser_ExternalEntityParserCreate>), METH_FASTCALL,
     ExternalEntityParserCreate__doc__},
    {"SetParamEntityParsing", as_cfunction(locked<tagwire_xmlparser_SetParamEntityParsing>), METH_O,
     SetParamEntityParsing__doc__},
    {"UseForeignDTD", as_cfunction(locked<tagwire_xmlparser_UseForeignDTD>), METH_FASTCALL,
     UseForeignDTD__doc__},
    {"SetReparseDeferralEnabled", as_cfunction(locked<tagwire_xmlparser_SetReparseDeferralEnabled>),
     METH_O, SetReparseDeferralEnabled__doc__},
    {"GetReparseDeferralEnabled", as_cfunction(locked<tagwire_xmlparser_GetReparseDeferralEnabled>),
     METH_NOARGS, GetReparseDeferralEnabled__doc__},
    // Expat's protection settings, each where the linked Expat has it.
#ifdef TAGWIRE_HAVE_BILLION_LAUGHS_MAXIMUM_AMPLIFICATION
    {"SetBillionLaughsAttackProtectionMaximumAmplification",
     as_cfunction(locked<tagwire_xmlparser_SetBillionLaughsAttackProtectionMaximumAmplification>),
     METH_O, SetBillionLaughsAttackProtectionMaximumAmplification__doc__},
#endif
#ifdef TAGWIRE_HAVE_BILLION_LAUGHS_ACTIVATION_THRESHOLD
    {"SetBillionLaughsAttackProtectionActivationThreshold",
     as_cfunction(locked<tagwire_xmlparser_SetBillionLaughsAttackProtectionActivationThreshold>),
     METH_O, SetBillionLaughsAttackProtectionActivationThreshold__doc__},
#endif
#ifdef TAGWIRE_HAVE_ALLOC_TRACKER_MAXIMUM_AMPLIFICATION
    {"SetAllocTrackerMaximumAmplification",
     as_cfunction(locked<tagwire_xmlparser_SetAllocTrackerMaximumAmplification>), METH_O,
     SetAllocTrackerMaximumAmplification__doc__},
#endif
#ifdef TAGWIRE_HAVE_ALLOC_TRACKER_ACTIVATION_THRESHOLD
    {"SetAllocTrackerActivationThreshold",
     as_cfunction(locked<tagwire_xmlparser_SetAllocTrackerActivationThreshold>), METH_O,
     SetAllocTrackerActivationThreshold__doc__},
#endif
    {nullptr, nullptr, 0, nullptr},
};

// CPython reads this member straight from the object at the given offset, with no getter of this
// module and so no locked wrapper in between. The read-only flag stops Python code from rebinding
// the attribute; it does not freeze the object that the attribute refers to.
PyMemberDef xmlparse_members[] = {
    {"intern", tagwire::compat::member_object, offsetof(xmlparser_object, intern),
     tagwire::compat::member_readonly, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A null in the setter column makes the attribute read-only: assigning to it raises
// AttributeError. The last column, the closure, is null because each attribute has a getter of its
// own. The handler attributes are missing here on purpose: they share one getter and one setter
// and need a closure, so add_handler_descriptors creates them from handler_table.
PyGetSetDef xmlparse_getsets[] = {
    {"ErrorCode", locked<xmlparse_ErrorCode_getter>, nullptr, nullptr, nullptr},
    {"ErrorLineNumber", locked<xmlparse_ErrorLineNumber_getter>, nullptr, nullptr, nullptr},
    {"ErrorColumnNumber", locked<xmlparse_ErrorColumnNumber_getter>, nullptr, nullptr,
     nullptr},
    {"ErrorByteIndex", locked<xmlparse_ErrorByteIndex_getter>, nullptr, nullptr, nullptr},
    {"CurrentLineNumber", locked<xmlparse_CurrentLineNumber_getter>, nullptr, nullptr,
     nullptr},
    {"CurrentColumnNumber", locked<xmlparse_CurrentColumnNumber_getter>, nullptr, nullptr,
     nullptr},
    {"CurrentByteIndex", locked<xmlparse_CurrentByteIndex_getter>, nullptr, nullptr, nullptr},
    {"buffer_size", locked<xmlparse_buffer_size_getter>, locked<xmlparse_buffer_size_setter>,
     nullptr, nullptr},
    {"buffer_text", locked<xmlparse_buffer_text_getter>, locked<xmlparse_buffer_text_setter>,
     nullptr, nullptr},
    {"buffer_used", locked<xmlparse_buffer_used_getter>, nullptr, nullptr, nullptr},
    {"namespace_prefixes", locked<xmlparse_namespace_prefixes_getter>,
     locked<xmlparse_namespace_prefixes_setter>, nullptr, nullptr},
    {"ordered_attributes", locked<xmlparse_ordered_attributes_getter>,
     locked<xmlparse_ordered_attributes_setter>, nullptr, nullptr},
    {"specified_attributes", locked<xmlparse_specified_attributes_getter>,
     locked<xmlparse_specified_attributes_setter>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// PyVarObject_HEAD_INIT ends in a comma of its own, which is why none follows it. There is no
// tp_new, and PyType_Ready does not inherit one for a static type deriving directly from object,
// so Python code cannot create a parser by calling the type. Without Py_TPFLAGS_BASETYPE it cannot
// be subclassed either. Py_TPFLAGS_HAVE_GC obliges every instance to be allocated through the
// garbage collector's functions, and tp_traverse has to report the references an instance owns.
PyTypeObject xmlparser_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tagwire.xmlparser",
    .tp_basicsize = sizeof(xmlparser_object),
    .tp_itemsize = 0,
    .tp_dealloc = xmlparse_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "XML parser",
    .tp_traverse = xmlparse_traverse,
    .tp_clear = xmlparse_clear,
    .tp_methods = xmlparse_methods,
    .tp_members = xmlparse_members,
    .tp_getset = xmlparse_getsets,
};

// ---------------------------------------------------------------------------------------
// The capsule record

namespace {

// Constant-initialised, so no import writes it and it lives in read-only memory. The record
// publishes entry points that Expat 2.9 deprecates, with the exact types consumers expect.
TAGWIRE_DEPRECATED_EXPAT_BEGIN
constexpr tagwire_expat_CAPI capi_record = {
    .magic = TAGWIRE_EXPAT_CAPI_MAGIC,
    .size = static_cast<int32_t>(sizeof(tagwire_expat_CAPI)),
    .major_version = XML_MAJOR_VERSION,
    .minor_version = XML_MINOR_VERSION,
    .micro_version = XML_MICRO_VERSION,
    .error_string = XML_ErrorString,
    .get_error_code = XML_GetErrorCode,
    .get_current_column_number = XML_GetCurrentColumnNumber,
    .get_current_line_number = XML_GetCurrentLineNumber,
    .parse = XML_Parse,
    .parser_create_mm = XML_ParserCreate_MM,
    .parser_free = XML_ParserFree,
    .set_character_data_handler = XML_SetCharacterDataHandler,
    .set_comment_handler = XML_SetCommentHandler,
    .set_default_handler_expand = XML_SetDefaultHandlerExpand,
    .set_element_handler = XML_SetElementHandler,
    .set_namespace_decl_handler = XML_SetNamespaceDeclHandler,
    .set_processing_instruction_handler = XML_SetProcessingInstructionHandler,
    .set_unknown_encoding_handler = XML_SetUnknownEncodingHandler,
    .set_user_data = XML_SetUserData,
    .set_start_doctype_decl_handler = XML_SetStartDoctypeDeclHandler,
    .set_encoding = XML_SetEncoding,
    .unknown_encoding_handler = PyUnknownEncodingHandler,
    .set_hash_salt = XML_SetHashSalt,
    // Null where the Expat loaded lacks them (a weak reference with system linkage).
    .set_reparse_deferral_enabled = tagwire::expat_api::set_reparse_deferral,
    .set_hash_salt_16_bytes = tagwire::expat_api::set_hash_salt_16_bytes,
};
TAGWIRE_DEPRECATED_EXPAT_END

// ---------------------------------------------------------------------------------------
// Constant submodules

struct ErrorName {
    // An int rather than enum XML_Error, which suits PyLong_FromLong; fill_errors casts it back to
    // the enum to ask Expat for the text.
    int code;
    const char *name;
};

// The # operator quotes the argument as written, so the constant and its name cannot differ:
// TAGWIRE_ERROR(XML_ERROR_SYNTAX) becomes {2, "XML_ERROR_SYNTAX"}.
#define TAGWIRE_ERROR(name) {name, #name}
// Expat's error codes are enumerators, which the preprocessor cannot see, so the newer ones are
// tested through separate TAGWIRE_HAVE_ macros. Naming an enumerator that the headers lack would
// be a compile error. The order of the rows is the order in which the entries appear in the codes
// and messages dicts.
const ErrorName error_names[] = {
    TAGWIRE_ERROR(XML_ERROR_NO_MEMORY),
    TAGWIRE_ERROR(XML_ERROR_SYNTAX),
    TAGWIRE_ERROR(XML_ERROR_NO_ELEMENTS),
    TAGWIRE_ERROR(XML_ERROR_INVALID_TOKEN),
    TAGWIRE_ERROR(XML_ERROR_UNCLOSED_TOKEN),
    TAGWIRE_ERROR(XML_ERROR_PARTIAL_CHAR),
    TAGWIRE_ERROR(XML_ERROR_TAG_MISMATCH),
    TAGWIRE_ERROR(XML_ERROR_DUPLICATE_ATTRIBUTE),
    TAGWIRE_ERROR(XML_ERROR_JUNK_AFTER_DOC_ELEMENT),
    TAGWIRE_ERROR(XML_ERROR_PARAM_ENTITY_REF),
    TAGWIRE_ERROR(XML_ERROR_UNDEFINED_ENTITY),
    TAGWIRE_ERROR(XML_ERROR_RECURSIVE_ENTITY_REF),
    TAGWIRE_ERROR(XML_ERROR_ASYNC_ENTITY),
    TAGWIRE_ERROR(XML_ERROR_BAD_CHAR_REF),
    TAGWIRE_ERROR(XML_ERROR_BINARY_ENTITY_REF),
    TAGWIRE_ERROR(XML_ERROR_ATTRIBUTE_EXTERNAL_ENTITY_REF),
    TAGWIRE_ERROR(XML_ERROR_MISPLACED_XML_PI),
    TAGWIRE_ERROR(XML_ERROR_UNKNOWN_ENCODING),
    TAGWIRE_ERROR(XML_ERROR_INCORRECT_ENCODING),
    TAGWIRE_ERROR(XML_ERROR_UNCLOSED_CDATA_SECTION),
    TAGWIRE_ERROR(XML_ERROR_EXTERNAL_ENTITY_HANDLING),
    TAGWIRE_ERROR(XML_ERROR_NOT_STANDALONE),
    TAGWIRE_ERROR(XML_ERROR_UNEXPECTED_STATE),
    TAGWIRE_ERROR(XML_ERROR_ENTITY_DECLARED_IN_PE),
    TAGWIRE_ERROR(XML_ERROR_FEATURE_REQUIRES_XML_DTD),
    TAGWIRE_ERROR(XML_ERROR_CANT_CHANGE_FEATURE_ONCE_PARSING),
    TAGWIRE_ERROR(XML_ERROR_UNBOUND_PREFIX),
    TAGWIRE_ERROR(XML_ERROR_UNDECLARING_PREFIX),
    TAGWIRE_ERROR(XML_ERROR_INCOMPLETE_PE),
    TAGWIRE_ERROR(XML_ERROR_XML_DECL),
    TAGWIRE_ERROR(XML_ERROR_TEXT_DECL),
    TAGWIRE_ERROR(XML_ERROR_PUBLICID),
    TAGWIRE_ERROR(XML_ERROR_SUSPENDED),
    TAGWIRE_ERROR(XML_ERROR_NOT_SUSPENDED),
    TAGWIRE_ERROR(XML_ERROR_ABORTED),
    TAGWIRE_ERROR(XML_ERROR_FINISHED),
    TAGWIRE_ERROR(XML_ERROR_SUSPEND_PE),
    // Codes newer Expat raises (43 refuses every billion-laughs document); each is named only
    // when the headers built against define it.
#ifdef TAGWIRE_HAVE_XML_ERROR_RESERVED_PREFIX_XML
    TAGWIRE_ERROR(XML_ERROR_RESERVED_PREFIX_XML),
#endif
#ifdef TAGWIRE_HAVE_XML_ERROR_RESERVED_PREFIX_XMLNS
    TAGWIRE_ERROR(XML_ERROR_RESERVED_PREFIX_XMLNS),
#endif
#ifdef TAGWIRE_HAVE_XML_ERROR_RESERVED_NAMESPACE_URI
    TAGWIRE_ERROR(XML_ERROR_RESERVED_NAMESPACE_URI),
#endif
#ifdef TAGWIRE_HAVE_XML_ERROR_INVALID_ARGUMENT
    TAGWIRE_ERROR(XML_ERROR_INVALID_ARGUMENT),
#endif
#ifdef TAGWIRE_HAVE_XML_ERROR_NO_BUFFER
    TAGWIRE_ERROR(XML_ERROR_NO_BUFFER),
#endif
#ifdef TAGWIRE_HAVE_XML_ERROR_AMPLIFICATION_LIMIT_BREACH
    TAGWIRE_ERROR(XML_ERROR_AMPLIFICATION_LIMIT_BREACH),
#endif
#ifdef TAGWIRE_HAVE_XML_ERROR_NOT_STARTED
    TAGWIRE_ERROR(XML_ERROR_NOT_STARTED),
#endif
};
#undef TAGWIRE_ERROR

// Binds value (borrowed; null when its creation failed) without stealing a reference.
void bind(PyObject *module, const char *name, PyObject *value) noexcept {
    // A null value means its creation failed and left an exception set. Nothing is reported to the
    // caller: that exception, or one raised by the assignment itself, stays pending until
    // add_submodule or the last check in PyInit_tagwire finds it. Because no reference is taken
    // over, callers can pass the content of an OwnedRef and let it go out of scope as usual.
    if (value != nullptr)
        PyObject_SetAttrString(module, name, value);
}

// Publishes each error in three forms: an attribute holding Expat's text, codes mapping the text
// to the number, and messages mapping the number to the text. For code 2 that gives
// XML_ERROR_SYNTAX = "syntax error", codes["syntax error"] = 2 and messages[2] = "syntax error".
// On false a Python exception is set and the module may be partly filled, so the caller has to
// abandon the import.
bool fill_errors(PyObject *errors) noexcept {
    OwnedRef codes = OwnedRef::steal(PyDict_New());
    if (!codes)
        return false;
    OwnedRef messages = OwnedRef::steal(PyDict_New());
    if (!messages)
        return false;
    for (const ErrorName &e : error_names) {
        // XML_ErrorString asks the loaded library, while the table reflects the headers of the
        // build, so an older library may not know a code listed here.
        const auto code = static_cast<enum XML_Error>(e.code);
        // A code the linked library has no text for is left unnamed.
        if (XML_ErrorString(code) == nullptr)
            continue;
        // The attribute holds the message and not the number; code that compares numbers has to go
        // through codes.
        if (PyModule_AddStringConstant(errors, e.name, XML_ErrorString(code)) < 0)
            return false;
        // One int object serves as the value in codes and as the key in messages. Both dicts take
        // references of their own, so the OwnedRef can drop its reference at the end of each pass.
        OwnedRef number = OwnedRef::steal(PyLong_FromLong(e.code));
        if (!number || PyDict_SetItemString(codes.get(), XML_ErrorString(code), number.get()) < 0)
            return false;
        OwnedRef text = OwnedRef::steal(PyUnicode_FromString(XML_ErrorString(code)));
        if (!text || PyDict_SetItem(messages.get(), number.get(), text.get()) < 0)
            return false;
    }
    // A module made by PyModule_NewObject has None as its docstring, so the text is set by hand.
    if (PyModule_AddStringConstant(errors, "__doc__",
                                   "Constants used to describe error conditions.") < 0)
        return false;
    // PyModule_AddObject takes over the reference only when it succeeds. On failure codes still
    // owns the dict and frees it on return.
    if (PyModule_AddObject(errors, "codes", codes.get()) < 0)
        return false;
    // The module now owns this reference. Without the release, the destructor would drop it a
    // second time and the dict could be freed while still in use.
    codes.release();
    if (PyModule_AddObject(errors, "messages", messages.get()) < 0)
        return false;
    messages.release();
    return true;
}

// The results of these calls are not tested one by one: a failure leaves its exception pending,
// and the check at the end of PyInit_tagwire turns it into a failed import.
void fill_model(PyObject *model) noexcept {
    PyModule_AddStringConstant(model, "__doc__",
                               "Constants used to interpret content model information.");
    // XML_CTYPE_ values give the kind of a node in an element's content model. In the declaration
    // (a, b?)* the outer node is a sequence, XML_CTYPE_SEQ or 6, and its children a and b are
    // names, XML_CTYPE_NAME or 4.
    PyModule_AddIntConstant(model, "XML_CTYPE_EMPTY", XML_CTYPE_EMPTY);
    PyModule_AddIntConstant(model, "XML_CTYPE_ANY", XML_CTYPE_ANY);
    PyModule_AddIntConstant(model, "XML_CTYPE_MIXED", XML_CTYPE_MIXED);
    PyModule_AddIntConstant(model, "XML_CTYPE_NAME", XML_CTYPE_NAME);
    PyModule_AddIntConstant(model, "XML_CTYPE_CHOICE", XML_CTYPE_CHOICE);
    PyModule_AddIntConstant(model, "XML_CTYPE_SEQ", XML_CTYPE_SEQ);
    // XML_CQUANT_ values give how often a node may occur. In the same (a, b?)* the sequence has
    // XML_CQUANT_REP, 2, for the star; a has XML_CQUANT_NONE, 0, and b has XML_CQUANT_OPT, 1, for
    // the question mark.
    PyModule_AddIntConstant(model, "XML_CQUANT_NONE", XML_CQUANT_NONE);
    PyModule_AddIntConstant(model, "XML_CQUANT_OPT", XML_CQUANT_OPT);
    PyModule_AddIntConstant(model, "XML_CQUANT_REP", XML_CQUANT_REP);
    PyModule_AddIntConstant(model, "XML_CQUANT_PLUS", XML_CQUANT_PLUS);
}

// A new submodule, registered in sys.modules and bound on the main module.
OwnedRef add_submodule(PyObject *module, PyObject *qualname, const char *attr) noexcept {
    // Stopping here keeps the first exception intact, since more API calls with one pending could
    // replace it. The empty result makes PyInit_tagwire return null, so the import reports the
    // original cause.
    if (PyErr_Occurred())  // left by an earlier, untested binding
        return {};
    OwnedRef sub = OwnedRef::steal(PyModule_NewObject(qualname));
    if (sub) {
        // The main module is not a package, so the import system could not find "tagwire.errors"
        // by searching. The entry in sys.modules lets an import of the dotted name succeed, while
        // bind makes the plain attribute access work.
        tagwire::compat::import_set_module(qualname, sub.get());
        bind(module, attr, sub.get());
    }
    return sub;
}

// Expat's compile-time features; the list is optional, so its failures are cleared.
void add_features(PyObject *module) noexcept {
    // An empty list at first, so that a failure part of the way through still leaves a valid
    // object to release or bind.
    OwnedRef list = OwnedRef::steal(PyList_New(0));
    if (!list) {
        PyErr_Clear();
        return;
    }
    // Expat's list has no length; it ends with an element whose feature is XML_FEATURE_END, which
    // is not copied.
    for (const XML_Feature *f = XML_GetFeatureList(); f->feature != XML_FEATURE_END; ++f) {
        // The "i" format reads an int from the variable arguments, but Expat declares the value as
        // a long, so the cast is needed where the two differ in size. An item looks like
        // ("sizeof(XML_Char)", 1) when Expat uses one-byte characters.
        OwnedRef item =
            OwnedRef::steal(Py_BuildValue("si", f->name, static_cast<int>(f->value)));
        // Returning here leaves the module without a features attribute, and clearing the
        // exception lets the rest of the import go on.
        if (!item) {
            PyErr_Clear();
            return;
        }
        // Unlike the case above, this leaves only the loop, so the items gathered so far are still
        // bound below.
        if (PyList_Append(list.get(), item.get()) < 0) {
            PyErr_Clear();
            break;
        }
    }
    bind(module, "features", list.get());
}

// How this module reaches Expat: expat_linkage, expat_origin (where a bundled Expat's source
// came from; None for a system's library) and expat_missing (the optional entry points it
// goes without, which the build's or the loaded Expat lacked).
void add_linkage(PyObject *module) noexcept {
    namespace api = tagwire::expat_api;
    PyModule_AddStringConstant(module, "expat_linkage", api::linkage);
#ifdef TAGWIRE_EXPAT_ORIGIN
    // The origin is text fixed at build time; the macro's presence alone decides between this
    // string and None.
    PyModule_AddStringConstant(module, "expat_origin", TAGWIRE_EXPAT_ORIGIN);
#else
    // bind does not consume a reference, so Py_None can be passed without taking one first.
    bind(module, "expat_origin", Py_None);
#endif
    // The array has exactly optional_count elements and optional_entries receives no length from
    // this call, so the two must agree on that number.
    api::OptionalEntry entries[api::optional_count];
    api::optional_entries(entries);
    OwnedRef missing = OwnedRef::steal(PyList_New(0));
    // Unlike add_features, this function leaves its exceptions set. The last check in
    // PyInit_tagwire finds them and fails the import, so a module without expat_missing is not
    // handed out.
    if (!missing)
        return;
    for (const api::OptionalEntry &entry : entries) {
        // Only the names of absent entry points are collected; an Expat that has them all gives an
        // empty tuple.
        if (entry.available)
            continue;
        OwnedRef name = OwnedRef::steal(PyUnicode_FromString(entry.name));
        if (!name || PyList_Append(missing.get(), name.get()) < 0)
            return;
    }
    // A tuple, so that callers cannot alter the module's record. If the conversion fails, names is
    // empty, bind skips it and the exception stays pending.
    OwnedRef names = OwnedRef::steal(PyList_AsTuple(missing.get()));
    bind(module, "expat_missing", names.get());
}

// The protection methods whose entry point the loaded Expat lacks leave the type, so that
// a test for the method is a test for the setting. Runs once per process, like PyType_Ready.
bool drop_missing_protection_methods() noexcept {
    // The dict exists only after PyType_Ready, so this must run later than that call. The pointer
    // is borrowed from the type.
    PyObject *dict = xmlparser_type.tp_dict;
    bool dropped = false;
    // Walks the enum by number, which relies on its values running from 0 without gaps and on
    // Count staying last.
    for (int i = 0; i < static_cast<int>(ProtectionLimit::Count); ++i) {
        const auto which = static_cast<ProtectionLimit>(i);
        if (have_protection_limit(which))
            continue;
        const char *method = protection_limit_method(which);
        // The method can be absent already, because its row in xmlparse_methods was compiled out;
        // there is nothing to delete then, and deleting a missing key would raise KeyError. The
        // returned reference is borrowed and only compared with null.
        PyObject *present = PyDict_GetItemString(dict, method);
        if (present != nullptr) {
            if (PyDict_DelItemString(dict, method) < 0)
                return false;
            dropped = true;
        }
    }
    // Changing tp_dict directly bypasses the type's own attribute assignment, so CPython's method
    // cache is not told. Without this call a cached lookup could still find a deleted method.
    if (dropped)
        PyType_Modified(&xmlparser_type);
    return true;
}

// Module functions have $module as the first parameter of their signature line where methods have
// $self; introspection hides both.
PyDoc_STRVAR(ParserCreate__doc__,
             "ParserCreate($module, /, encoding=None, namespace_separator=None,\n"
             "             intern=<unrepresentable>)\n--\n\nReturn a new XML parser object.");
// This text is what help() and introspection show; the method table carries no defaults, so
// nothing here checks the ones listed. A keyword or default changed in the implementation has to
// be changed here too.
PyDoc_STRVAR(iterparse__doc__,
             "iterparse($module, /, source, events=('start', 'end'), *, chunk_size=65536,\n"
             "          encoding=None, namespace_separator=None, intern={},\n"
             "          ordered_attributes=False, specified_attributes=False,\n"
             "          namespace_prefixes=False, billion_laughs_maximum_amplification=None,\n"
             "          billion_laughs_activation_threshold=None,\n"
             "          alloc_tracker_maximum_amplification=None,\n"
             "          alloc_tracker_activation_threshold=None, lazy_attributes=False,\n"
             "          reparse_deferral=True, tag=None, clark_names=False, positions=False,\n"
             "          forbid_dtd=False, forbid_entities=False, max_depth=None)\n--\n\n"
             "Iterate over (event, value) pairs of the document read from source, a file name\n"
             "or an object with a read(n) method.\n\n"
             "intern={} stands for a new dict for each call: pass a dict to share one, or\n"
             "None to intern nothing.");
// The keywords records() and to_dict() share, in the order of their table.
#define TAGWIRE_RECORD_KEYWORDS                                                              \
    "attr_prefix='@', text_key='#text', strip_whitespace=True,\n"                            \
    "          force_list=None, comment_key=None, chunk_size=65536, encoding=None,\n"        \
    "          namespace_separator=None, intern={}, specified_attributes=False,\n"           \
    "          billion_laughs_maximum_amplification=None,\n"                                 \
    "          billion_laughs_activation_threshold=None,\n"                                  \
    "          alloc_tracker_maximum_amplification=None,\n"                                  \
    "          alloc_tracker_activation_threshold=None, reparse_deferral=True,\n"            \
    "          clark_names=False, "
// The shared macro ends in a comma and a space, so the text after it carries on the same parameter
// list. Only records lists positions, which to_dict does not. Both give forbid_entities=True,
// where iterparse gives False.
PyDoc_STRVAR(records__doc__,
             "records($module, /, source, tag, *, " TAGWIRE_RECORD_KEYWORDS
             "positions=False, forbid_dtd=False,\n"
             "          forbid_entities=True, max_depth=None)\n--\n\n"
             "Iterate over the values of the elements that match tag, each built as soon as\n"
             "its end tag is parsed, in the document that source holds: the document itself\n"
             "(str or bytes-like), a path, or an object with a read(n) method.");
PyDoc_STRVAR(to_dict__doc__,
             "to_dict($module, /, source, *, " TAGWIRE_RECORD_KEYWORDS
             "forbid_dtd=False, forbid_entities=True,\n"
             "          max_depth=None)\n--\n\n"
             "Return the document that source holds (the document itself as str or\n"
             "bytes-like, a path, or an object with a read(n) method) as {root name: value}.");
#undef TAGWIRE_RECORD_KEYWORDS
PyDoc_STRVAR(ErrorString__doc__,
             "ErrorString($module, code, /)\n--\n\nReturns string error for given number.");

// These functions receive the module, not a parser, as their first argument, so they are not
// wrapped in locked. ParserCreate uses the fast convention, with an argument array and a tuple of
// keyword names, while iterparse, records and to_dict get an argument tuple and a keyword dict.
// The flags must follow those differences, as as_cfunction hides the real types.
PyMethodDef tagwire_methods[] = {
    {"ParserCreate", as_cfunction(tagwire_ParserCreate), METH_FASTCALL | METH_KEYWORDS,
     ParserCreate__doc__},
    {"ErrorString", as_cfunction(tagwire_ErrorString), METH_O, ErrorString__doc__},
    {"iterparse", as_cfunction(tagwire_iterparse), METH_VARARGS | METH_KEYWORDS,
     iterparse__doc__},
    {"records", as_cfunction(tagwire_records), METH_VARARGS | METH_KEYWORDS, records__doc__},
    {"to_dict", as_cfunction(tagwire_to_dict), METH_VARARGS | METH_KEYWORDS, to_dict__doc__},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 tells CPython that the module keeps its state in globals, here the static type,
// handler_table and the exception classes, and so cannot have separate state for each
// sub-interpreter. The definition is not const because CPython writes to its m_base.
PyModuleDef tagwire_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tagwire",
    .m_doc = "Python wrapper for Expat parser.",
    .m_size = -1,
    .m_methods = tagwire_methods,
};

// Adds one descriptor per handler kind; a name already on the type is never replaced.
bool add_handler_descriptors() noexcept {
    // Borrowed from the type and created by PyType_Ready, which has to have succeeded before this
    // runs.
    PyObject *dict = xmlparser_type.tp_dict;
    for (handler_info *h = handler_table; h->name != nullptr; ++h) {
        // The PyGetSetDef is stored in the table row because the descriptor keeps a pointer to it
        // and does not copy it; a local variable would leave that pointer dangling. The last
        // member, the closure, is the row itself: it tells the shared getter and setter which
        // handler is meant.
        h->getset = {h->name, locked<xmlparse_handler_getter>, locked<xmlparse_handler_setter>,
                     nullptr, h};
        OwnedRef descr = OwnedRef::steal(PyDescr_NewGetSet(&xmlparser_type, &h->getset));
        if (!descr)
            return false;
        // The descriptor's own name object, borrowed, so it must not be used after descr has gone.
        PyObject *name = PyDescr_NAME(descr.get());
        // On this path the new descriptor is dropped at the end of the pass and the entry on the
        // type stays as it was.
        if (PyDict_GetItemWithError(dict, name) != nullptr)
            continue;
        // A null lookup means either that the name is absent or that the lookup failed, and only
        // PyErr_Occurred tells these apart. The dict takes its own reference to the descriptor, so
        // descr still releases the one it holds.
        if (PyErr_Occurred() || PyDict_SetItem(dict, name, descr.get()) < 0)
            return false;
    }
    return true;
}

}  // namespace

// Null until the first initialisation. The reference held here is not released in this file, so
// the class outlives any one module object.
PyObject *expat_error_class = nullptr;
// Created after expat_error_class, which is its base.
PyObject *refused_error_class = nullptr;

// Runs in an order that later steps depend on: the library check, the types, the module object,
// the exception classes, the submodules, then constants and capsule. Steps whose result matters at
// once return null on failure, and the OwnedRef locals release what was built so far. The others
// leave their exception for a later check. Returning null requires an exception to be set, and
// returning a module requires that none is.
PyMODINIT_FUNC PyInit_tagwire(void) {
    // The build checked the Expat it linked; the one loaded now may be another.
    if (const char *why = tagwire_expat_unusable(XML_GetFeatureList())) {
        // This asks the loaded library, so the message names the version that was refused and not
        // the one in the build's headers.
        const XML_Expat_Version v = XML_ExpatVersionInfo();
        PyErr_Format(PyExc_ImportError, "tagwire cannot use the Expat %d.%d.%d loaded: %s",
                     v.major, v.minor, v.micro, why);
        return nullptr;
    }
    // Both names are made before the module exists, so running out of memory here has nothing to
    // undo.
    OwnedRef errors_name = OwnedRef::steal(PyUnicode_FromString("tagwire.errors"));
    if (!errors_name)
        return nullptr;
    OwnedRef model_name = OwnedRef::steal(PyUnicode_FromString("tagwire.model"));
    if (!model_name)
        return nullptr;
    // The || chain stops at the first failure and fixes the order. PyType_Ready has to come before
    // the two functions after it, because it creates the type's dict that they edit.
    if (!intern_names() || PyType_Ready(&xmlparser_type) < 0 || !add_handler_descriptors() ||
        !drop_missing_protection_methods() || !init_event_types() || !init_attributes_type())
        return nullptr;
    tagwire::compat::start_dict_versions();

    OwnedRef module = OwnedRef::steal(PyModule_Create(&tagwire_module));
    if (!module)
        return nullptr;
    // A borrowed shorthand, valid as long as module owns the object, which is until the release in
    // the return statement.
    PyObject *m = module.get();
    // Every object guards itself (tagwire_guard.h): a free-threaded interpreter keeps the
    // GIL off.
    if (tagwire::compat::declare_no_gil(m) < 0)
        return nullptr;
    // The test lets a second initialisation in the same process reuse the class. A new class would
    // not be caught by an except clause that refers to the old one.
    if (expat_error_class == nullptr) {
        // CPython splits the dotted name into __module__ "tagwire" and the class name; the null
        // base stands for Exception.
        expat_error_class = PyErr_NewException("tagwire.ExpatError", nullptr, nullptr);
        if (expat_error_class == nullptr)
            return nullptr;
    }
    if (refused_error_class == nullptr) {
        // With expat_error_class as its base, code that catches ExpatError catches RefusedError as
        // well.
        refused_error_class =
            PyErr_NewException("tagwire.RefusedError", expat_error_class, nullptr);
        if (refused_error_class == nullptr)
            return nullptr;
    }
    // One class under two names, so tagwire.error is tagwire.ExpatError and catching either
    // catches both.
    bind(m, "error", expat_error_class);
    bind(m, "ExpatError", expat_error_class);
    bind(m, "RefusedError", refused_error_class);
    bind(m, "XMLParserType", reinterpret_cast<PyObject *>(&xmlparser_type));
    bind(m, "EventParser", reinterpret_cast<PyObject *>(&eventparser_type));
    // Text from the loaded library, in the form "expat_2.6.0"; version_info below gives the same
    // version as numbers that can be compared.
    PyModule_AddStringConstant(m, "EXPAT_VERSION", XML_ExpatVersion());
    {
        XML_Expat_Version v = XML_ExpatVersionInfo();
        // For Expat 2.6.0 this builds (2, 6, 0), which compares correctly with other tuples where
        // text would put "2.10" before "2.6". If it fails, info is empty and bind leaves the
        // exception pending.
        OwnedRef info = OwnedRef::steal(Py_BuildValue("(iii)", v.major, v.minor, v.micro));
        bind(m, "version_info", info.get());
    }
    PyModule_AddStringConstant(m, "native_encoding", "UTF-8");
    if (PyModule_GetDict(m) == nullptr)
        return nullptr;

    // Also the first point at which a failure of the untested bindings above is noticed, since
    // add_submodule refuses to run with an exception pending.
    OwnedRef errors = add_submodule(m, errors_name.get(), "errors");
    if (!errors)
        return nullptr;
    OwnedRef model = add_submodule(m, model_name.get(), "model");
    if (!model)
        return nullptr;
    // The names are no longer needed here; whatever still uses the strings holds references of its
    // own.
    errors_name.reset();
    model_name.reset();

    // Comes before fill_errors and clears exceptions from building its list; add_submodule has
    // already made sure that none from the earlier steps is pending at this point.
    add_features(m);
    if (!fill_errors(errors.get()))
        return nullptr;
    PyModule_AddIntConstant(m, "XML_PARAM_ENTITY_PARSING_NEVER", XML_PARAM_ENTITY_PARSING_NEVER);
    PyModule_AddIntConstant(m, "XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE",
                            XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE);
    PyModule_AddIntConstant(m, "XML_PARAM_ENTITY_PARSING_ALWAYS", XML_PARAM_ENTITY_PARSING_ALWAYS);
    fill_model(model.get());

    // The capsule interface takes a writable pointer; consumers read the record as const.
    void *record = const_cast<tagwire_expat_CAPI *>(&capi_record);
    // A capsule keeps the pointers to the record and to the name without copying, so both need
    // static storage. The destructor is null because the record is not on the heap and nothing has
    // to be freed. Consumers have to ask for the capsule by this same name, as CPython compares
    // the two and refuses a mismatch.
    OwnedRef capsule = OwnedRef::steal(PyCapsule_New(record, TAGWIRE_EXPAT_CAPI_NAME, nullptr));
    bind(m, "expat_CAPI", capsule.get());
    add_linkage(m);

    // The untested steps above fail only when memory runs out; never return a module
    // with an error pending.
    if (PyErr_Occurred())
        return nullptr;
    // Hands the only owned reference to the import machinery. Returning module.get() instead would
    // let the destructor drop that reference and leave the caller with a dangling pointer.
    return module.release();
}
