/* Differential fuzzer of Expat's line and column counting: for every input, the position
   update of Expat as fetched and of tagwire's patched copy (cmake/patches/) run over the
   same bytes, in the same encoding, cut into the same consecutive ranges, and must agree
   after every range. Built and run by scripts/fuzz --positions (libFuzzer, ASan, UBSan).

   Input: byte 0 picks the encoding, byte 1 how the bytes are shaped and how many ranges
   they are cut into, bytes 2-3 seed the cuts and an unknown encoding's table; the rest
   are the bytes. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "positions.h"

#define MAX_RANGES 8

static uint32_t
next(uint32_t *state) {
  /* xorshift32: any fixed sequence does; the seed comes from the input. */
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return *state = x;
}

/* Bytes that end or break ASCII runs, and their neighbours: the sparse shape sprinkles
   these into printable ASCII. */
static const unsigned char stops[32] = {
    0x0A, 0x0D, 0x0D, 0x0A, 0x09, 0x00, 0x0B, 0x7F, 0x80, 0x9F, 0xA9, 0xBF, 0xC0, 0xC2, 0xC3, 0xDF,
    0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF, 0x20, 0x3C, 0x26, 0x5D, 0x3E, 0x0A};

/* The input's bytes as the shape says: as they are, with 0x80-0xBF folded to ASCII (long
   ASCII runs, lead bytes kept), or as printable ASCII with one byte in eight a stop. */
static void
shape(unsigned char *to, const uint8_t *from, size_t size, int how) {
  size_t i;
  for (i = 0; i < size; i++) {
    unsigned char b = from[i];
    if (how == 1 && b >= 0x80 && b < 0xC0)
      b &= 0x7F;
    else if (how >= 2)
      b = b >= 0xE0 ? stops[b - 0xE0] : (unsigned char)(0x20 + b % 0x5F);
    to[i] = b;
  }
}

/* A table XmlInitUnknownEncoding may accept: ASCII kept, except for a few bytes made
   something else (a lead byte, malformed, another character), and the upper half drawn
   from every kind of entry. Expat refuses some of these; both sides must then refuse. */
static void
unknown_table(int *table, uint32_t *state) {
  int i, changed = (int)(next(state) % 4);
  for (i = 0; i < 128; i++)
    table[i] = i;
  while (changed-- > 0) {
    uint32_t r = next(state);
    table[r % 128] = -(int)((r >> 8) % 4) - 1;
  }
  for (i = 128; i < 256; i++) {
    uint32_t r = next(state);
    switch (r % 6) {
    case 0:
      table[i] = -1;
      break;
    case 1:
      table[i] = -(int)(2 + (r >> 8) % 3);
      break;
    case 2:
      table[i] = i;
      break;
    default:
      table[i] = (int)(0x80 + (r >> 8) % 0xFF80);
      break;
    }
  }
}

int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *names[TW_ENCODINGS]
      = {"UTF-8",    "UTF-8 (namespaces)", "internal UTF-8", "ISO-8859-1", "US-ASCII",
         "UTF-16LE", "UTF-16BE",           "internal UTF-16", "unknown",   "undeclared"};
  struct tw_position_case c;
  int table[256];
  size_t ends[MAX_RANGES];
  unsigned long long fetched[2 * MAX_RANGES], patched[2 * MAX_RANGES];
  unsigned char *bytes;
  uint32_t state;
  size_t k, count;
  int rf, rp;

  if (size < 4)
    return 0;
  c.encoding = data[0] % TW_ENCODINGS;
  count = 1 + (data[1] & 7);
  state = 0x9E3779B9u ^ ((uint32_t)data[2] << 8 | data[3]);
  size -= 4;
  /* An exact-size copy: a read past the end is AddressSanitizer's to report. */
  bytes = malloc(size ? size : 1);
  if (bytes == NULL)
    return 0;
  shape(bytes, data + 4, size, (data[1] >> 3) & 3);
  for (k = 0; k + 1 < count; k++)
    ends[k] = size ? next(&state) % (size + 1) : 0;
  ends[count - 1] = size;
  /* Consecutive ranges: the cuts in order. */
  for (k = 1; k < count; k++) {
    size_t j = k, v = ends[k];
    while (j > 0 && ends[j - 1] > v) {
      ends[j] = ends[j - 1];
      j--;
    }
    ends[j] = v;
  }
  unknown_table(table, &state);
  c.table = table;
  c.data = (const char *)bytes;
  c.size = size;
  c.ends = ends;
  c.count = count;

  rf = tw_positions_fetched(&c, fetched);
  rp = tw_positions_patched(&c, patched);
  if (rf != rp || (rf == 0 && memcmp(fetched, patched, 2 * count * sizeof(fetched[0])) != 0)) {
    fprintf(stderr, "positions differ: %s, %zu bytes in %zu ranges\n", names[c.encoding], size,
            count);
    if (rf != rp)
      fprintf(stderr, "  unknown table: fetched %s it, patched %s it\n",
              rf ? "refused" : "accepted", rp ? "refused" : "accepted");
    else
      for (k = 0; k < count; k++)
        fprintf(stderr, "  range ending at %zu: fetched line %llu column %llu, patched line %llu "
                        "column %llu\n",
                ends[k], fetched[2 * k], fetched[2 * k + 1], patched[2 * k], patched[2 * k + 1]);
    abort();
  }
  free(bytes);
  return 0;
}
