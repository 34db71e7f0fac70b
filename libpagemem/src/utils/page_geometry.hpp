// The 2 MiB page that both managers work in: physical page numbers, virtual
// page indexes and backing-storage offsets all convert with this one shift.
#pragma once

#include <cstdint>

constexpr unsigned page_shift = 21;
constexpr uint64_t page_size = uint64_t{1} << page_shift;
constexpr uint64_t page_mask = page_size - 1;

// Whole pages in a byte count; a partial page does not count.
constexpr uint64_t bytes_to_pages(uint64_t bytes) { return bytes >> page_shift; }
constexpr uint64_t pages_to_bytes(uint64_t pages) { return pages << page_shift; }
constexpr bool is_page_aligned(uint64_t bytes) { return (bytes & page_mask) == 0; }
constexpr uint64_t round_up_to_page(uint64_t bytes) { return (bytes + page_mask) & ~page_mask; }
