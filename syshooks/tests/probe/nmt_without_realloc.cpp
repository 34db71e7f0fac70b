// A host tracker that lacks ReallocIntercept, as a broken host would.
#include <cstddef>
#include <type_traits>

#include "qv_syshooks.h"

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* pointer);

__attribute__((visibility("default"))) void* MallocIntercept(size_t size) { return __libc_malloc(size); }
__attribute__((visibility("default"))) void FreeIntercept(void* pointer) { __libc_free(pointer); }
}

static_assert(std::is_same_v<decltype(&MallocIntercept), malloc_intercept_fn>);
static_assert(std::is_same_v<decltype(&FreeIntercept), free_intercept_fn>);
