/* One side of the position fuzzer: Expat's tokenizer, xmltok.c of the tree on the include
   path, with tw_positions (renamed by the build to tw_positions_fetched or
   tw_positions_patched) running its position update. scripts/fuzz --positions compiles
   this twice and makes every other symbol of each object local, so that both copies of
   Expat's tokenizer live in one program. */
#include "xmltok.c"

#include "positions.h"

static int XMLCALL
no_conversion(void *data, const char *p) {
  (void)data;
  (void)p;
  return 0xFFFD;
}

int
TW_POSITIONS(const struct tw_position_case *c, unsigned long long *out) {
  /* An unknown encoding's record, suitably aligned for its pointers. */
  static union {
    struct unknown_encoding record;
    long double align;
  } unknown;
  /* In the order of enum tw_encoding. */
  const ENCODING *const known[] = {
      &utf8_encoding.enc,  &utf8_encoding_ns.enc, XmlGetUtf8InternalEncoding(),
      &latin1_encoding.enc, &ascii_encoding.enc,  &little2_encoding.enc,
      &big2_encoding.enc,  XmlGetUtf16InternalEncoding()};
  const ENCODING *enc = NULL;
  POSITION pos = {0, 0};
  size_t k, from = 0;

  if (c->encoding < TW_UNKNOWN) {
    enc = known[c->encoding];
  } else if (c->encoding == TW_UNKNOWN) {
    if (XmlSizeOfUnknownEncoding() > (int)sizeof(unknown))
      return -1;
    enc = XmlInitUnknownEncoding(&unknown, c->table, no_conversion, NULL);
    if (enc == NULL)
      return -1;
  }
  for (k = 0; k < c->count; k++) {
    if (enc != NULL)
      XmlUpdatePosition(enc, c->data + from, c->data + c->ends[k], &pos);
    else
      initUpdatePosition(NULL, c->data + from, c->data + c->ends[k], &pos);
    from = c->ends[k];
    out[2 * k] = (unsigned long long)pos.lineNumber;
    out[2 * k + 1] = (unsigned long long)pos.columnNumber;
  }
  return 0;
}
