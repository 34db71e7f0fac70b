// Addresses of the virtual memory manager's pages inside an alias range.
#pragma once

#include "utils/page_geometry.hpp"

inline char* vmem_page_addr(void* base, long page) { return static_cast<char*>(base) + (page << page_shift); }
