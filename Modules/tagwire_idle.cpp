// tagwire_idle.cpp: the idle policy. When a handler slot is emptied, Expat gets null for
// its callback, unless Expat may still call that callback without testing it for null;
// then it gets the row's idle callback (a no-op of the exact type) for as long as that can
// happen (IdleNeed). Every decision about installing or dropping one is made here.
#include <cassert>

#include "tagwire_internal.h"

namespace {

constexpr int doctype_row = static_cast<int>(HandlerIndex::StartDoctypeDecl);

constexpr uint32_t row_bit(int i) noexcept { return uint32_t{1} << i; }

// Between the first piece of a document and its end (or its failure).
bool document_in_progress(xmlparser_object *self) noexcept {
    XML_ParsingStatus status;
    XML_GetParsingStatus(self->expat_parser, &status);
    return status.parsing == XML_PARSING || status.parsing == XML_SUSPENDED;
}

// Whether Expat may still call row i's callback without testing it, were it null now.
bool idle_needed(xmlparser_object *self, int i) noexcept {
    switch (handler_table[i].idle_need) {
    case IdleNeed::none:
        return false;
    case IdleNeed::token:
        return self->feeding;
    case IdleNeed::doctype:
        // Expat decides at the name of the document type whether to call the start later;
        // it can have done so only while the row was registered and Expat ran.
        return self->doctype_armed && !self->doctype_reported && document_in_progress(self);
    case IdleNeed::handler:
        return self->in_callback != 0;
    }
    return false;
}

// Whether an idle callback installed for row i is still needed once a feeding call ended.
bool idle_kept(xmlparser_object *self, int i) noexcept {
    switch (handler_table[i].idle_need) {
    case IdleNeed::doctype:
        return idle_needed(self, i);
    case IdleNeed::handler:
        return document_in_progress(self);
    default:
        return false;
    }
}

}  // namespace

void row_registered(xmlparser_object *self, int i) noexcept {
    self->idle_callbacks &=
        ~(is_default_row(i) ? row_bit(default_row) | row_bit(expand_row) : row_bit(i));
    if (i == doctype_row && self->feeding)
        self->doctype_armed = true;
}

void unset_expat_handler(xmlparser_object *self, int i) noexcept {
    assert(self->handlers[i] == nullptr);
    if (is_default_row(i)) {
        // Expat keeps one default callback for both rows: the other row's handler, if set,
        // takes it over. Otherwise register through the expanding setter, since Expat's
        // setters also store whether internal entities are expanded, and a parser that never
        // had a default handler expands them.
        const int other = i == default_row ? expand_row : default_row;
        if (self->handlers[other] != nullptr) {
            set_expat_handler(self, other, handler_table[other].handler);
            row_registered(self, other);
            return;
        }
        i = expand_row;
    }
    if (idle_needed(self, i)) {
        set_expat_handler(self, i, handler_table[i].idle);
        self->idle_callbacks |= row_bit(i);
    } else {
        set_expat_handler(self, i, nullptr);
    }
}

void idle_before_feeding(xmlparser_object *self) noexcept {
    if (self->handlers != nullptr &&
        (self->handlers[doctype_row] != nullptr || (self->idle_callbacks & row_bit(doctype_row))))
        self->doctype_armed = true;
}

void idle_after_feeding(xmlparser_object *self) noexcept {
    if (self->idle_callbacks == 0)
        return;
    for (int i = 0; i < handler_count; i++) {
        if ((self->idle_callbacks & row_bit(i)) != 0 && !idle_kept(self, i)) {
            assert(self->handlers[i] == nullptr);
            set_expat_handler(self, i, nullptr);
            self->idle_callbacks &= ~row_bit(i);
        }
    }
}

void XMLCALL noop_character_data_handler(void *, const XML_Char *, int) noexcept {}

void XMLCALL idle_start_doctype_decl_handler(void *user_data, const XML_Char *,
                                             const XML_Char *, const XML_Char *, int) noexcept {
    auto *self = as_parser(user_data);
    self->doctype_reported = true;
    assert(self->handlers[doctype_row] == nullptr);
    set_expat_handler(self, doctype_row, nullptr);
    self->idle_callbacks &= ~row_bit(doctype_row);
}
