/* The interface between the position fuzzer (fuzz_positions.c) and its two sides
   (position_side.c, compiled once from Expat as fetched and once from tagwire's patched
   copy). Plain C, no Expat types: each side keeps its Expat to itself. */
#ifndef TAGWIRE_POSITIONS_H
#define TAGWIRE_POSITIONS_H

#include <stddef.h>

/* The encodings whose position update is compared. */
enum tw_encoding {
  TW_UTF8,            /* a document's UTF-8 */
  TW_UTF8_NS,         /* the same, with namespace processing */
  TW_UTF8_INTERNAL,   /* the internal UTF-8, where CR is a plain space */
  TW_LATIN1,          /* ISO-8859-1 */
  TW_ASCII,           /* US-ASCII: every byte above 0x7F is not XML */
  TW_UTF16LE,
  TW_UTF16BE,
  TW_UTF16_INTERNAL,  /* the host's byte order */
  TW_UNKNOWN,         /* an encoding of XmlInitUnknownEncoding, from `table` */
  TW_UNDECLARED,      /* before the encoding is known */
  TW_ENCODINGS
};

struct tw_position_case {
  int encoding;
  const int *table;   /* 256 entries, for TW_UNKNOWN */
  const char *data;
  size_t size;
  const size_t *ends; /* the position update runs over [0, ends[0]), [ends[0], ends[1]), ... */
  size_t count;       /* the last of ends is size */
};

/* Writes line and column after each range to out[2 * k] and out[2 * k + 1]; returns 0, or
   -1 when Expat refuses the unknown encoding's table. */
int tw_positions_fetched(const struct tw_position_case *c, unsigned long long *out);
int tw_positions_patched(const struct tw_position_case *c, unsigned long long *out);

#endif
