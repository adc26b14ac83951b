/* Run at configure time, linked like the module: the Expat library itself says whether
 * tagwire can use it. Prints the reason and fails if not. */
#include <stdio.h>

#include "tagwire_expat_check.h"

int main(void) {
    const XML_Expat_Version v = XML_ExpatVersionInfo();
    const char *why;
    /* The module is compiled against this header; a library of another version here means
     * the build would run with another Expat than the one it was compiled for. */
    if (v.major != XML_MAJOR_VERSION || v.minor != XML_MINOR_VERSION
        || v.micro != XML_MICRO_VERSION) {
        printf("its header is Expat %d.%d.%d but the library loaded with it is %d.%d.%d",
               XML_MAJOR_VERSION, XML_MINOR_VERSION, XML_MICRO_VERSION, v.major, v.minor,
               v.micro);
        return 1;
    }
    why = tagwire_expat_unusable(XML_GetFeatureList());
    if (why != NULL) {
        printf("%s", why);
        return 1;
    }
    return 0;
}
