/* libtermkey's terminfo driver where there is no terminfo database (the browser): it never
 * loads, so libtermkey goes on with its CSI driver alone, as it does on Linux for a terminal that
 * terminfo does not know. Its other entries are never called. */
#include <stddef.h>

#include "termkey-internal.h"

static void *new_driver(TermKey *tk, const char *term) {
    (void)tk;
    (void)term;
    return NULL;
}

struct TermKeyDriver termkey_driver_ti = {
    .name = "terminfo",
    .new_driver = new_driver,
};
