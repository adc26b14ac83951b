// Raw Expat driver: the floor every Python binding is measured against.
// Built by bench/run.py into a shared library and called through ctypes, so
// it runs in the same process, on the same bytes and under the same timer as
// the Python engines; the callbacks only count.

#include <expat.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// Shared with run.py's ctypes.Structure of the same name and order.
struct RawCounts {
    uint64_t start;
    uint64_t end;
    uint64_t chardata;
    uint64_t chardata_bytes;
    int32_t status;      // last XML_Parse status: 1 on success
    int32_t error_code;  // XML_GetErrorCode after a failure, else 0
    uint64_t error_line;
};

}  // extern "C"

namespace {

void XMLCALL on_start(void *user_data, const XML_Char *, const XML_Char **) noexcept {
    ++static_cast<RawCounts *>(user_data)->start;
}

void XMLCALL on_end(void *user_data, const XML_Char *) noexcept {
    ++static_cast<RawCounts *>(user_data)->end;
}

void XMLCALL on_chardata(void *user_data, const XML_Char *, int len) noexcept {
    auto *counts = static_cast<RawCounts *>(user_data);
    ++counts->chardata;
    counts->chardata_bytes += static_cast<uint64_t>(len);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char *tw_raw_version(void) noexcept {
    return XML_ExpatVersion();
}

// Parses data[0:len] as one document, handing Expat pieces of at most `piece`
// bytes with a false final flag and the last piece with a true one: the same
// calls the binding's Parse makes for one whole buffer. Options: TW_RAW_NS turns
// namespace processing on with `sep`; TW_RAW_NO_HANDLERS registers no callbacks
// (Expat then skips work a binding without handlers skips too). Returns the
// last status.
enum { TW_RAW_NS = 1, TW_RAW_NO_HANDLERS = 2 };

__attribute__((visibility("default"))) int tw_raw_parse(const char *data, size_t len, size_t piece,
                                                         int options, char sep,
                                                         RawCounts *out) noexcept {
    *out = RawCounts{};
    XML_Parser parser =
        (options & TW_RAW_NS) ? XML_ParserCreateNS(nullptr, sep) : XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        out->error_code = -1;
        return 0;
    }
    XML_SetUserData(parser, out);
    if (!(options & TW_RAW_NO_HANDLERS)) {
        XML_SetElementHandler(parser, on_start, on_end);
        XML_SetCharacterDataHandler(parser, on_chardata);
    }

    int status = 1;
    while (len > piece) {
        status = XML_Parse(parser, data, static_cast<int>(piece), 0);
        if (status == 0) break;
        data += piece;
        len -= piece;
    }
    if (status != 0) status = XML_Parse(parser, data, static_cast<int>(len), 1);
    out->status = status;
    if (status == 0) {
        out->error_code = static_cast<int32_t>(XML_GetErrorCode(parser));
        out->error_line = static_cast<uint64_t>(XML_GetCurrentLineNumber(parser));
    }
    XML_ParserFree(parser);
    return status;
}

}  // extern "C"
