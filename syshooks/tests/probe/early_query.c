/* A library whose constructor asks for the code-cache reservation, to be
 * preloaded where its constructor runs before libsyshook's set-up. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdbool.h>
#include <stdio.h>

#include "qv_syshooks.h"

__attribute__((constructor)) static void query_early(void) {
  bool (*reserved)(void) = QV_SYSHOOKS_LOOKUP(is_codecache_region_reserved_successfully);
  if (reserved) printf("early answer %d\n", reserved());
}
