// Page-number to record look-ups, inlined into every caller.
#pragma once

#include "pmem/pmem_pageInfo.hpp"
#include "utils/log.hpp"

// Valid pages run from 0 up to, but not including, top minus base; before initialization, or for a
// negative or too-large page, this returns null.
inline PMEM_PageInfo* PMEM_PageInfo::page_info_or_null(int64_t page) {
  if (_page_info_base == nullptr || page < 0 || page >= _page_info_top - _page_info_base) return nullptr;
  return _page_info_base + page;
}

// Same bounds, but every failure is fatal.
inline PMEM_PageInfo* PMEM_PageInfo::page_info(int64_t page) {
  if (_page_info_base == nullptr) QV_FATAL("PMEM page_info_base is NULL");
  if (page < 0 || page >= _page_info_top - _page_info_base) QV_FATAL("Out of bounds PMEM Page Num");
  return _page_info_base + page;
}
