// tagwire_words.h: unaligned loads of a text's bytes as one word, shared by the UTF-8
// decoder and the name cache.
#ifndef TAGWIRE_WORDS_H
#define TAGWIRE_WORDS_H

#include <cstdint>
#include <cstring>

#include <expat.h>

namespace tagwire {

inline uint64_t load8(const XML_Char *p) noexcept {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

inline uint32_t load4(const XML_Char *p) noexcept {
    uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
}

}  // namespace tagwire

#endif  // TAGWIRE_WORDS_H
