// A host tracker that lacks ReallocIntercept, as a broken host would.
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* pointer);

__attribute__((visibility("default"))) void* MallocIntercept(size_t size) { return __libc_malloc(size); }
__attribute__((visibility("default"))) void FreeIntercept(void* pointer) { __libc_free(pointer); }
}
