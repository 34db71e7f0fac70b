/*
 * Keeps one process-wide byte counter, updated with relaxed atomics. Going below zero is fatal.
 */
#include "utils/internalMemoryUsage.hpp"

#include <atomic>

#include "utils/log.hpp"

namespace {
std::atomic<uint64_t> internal_usage{0};
}

void InternalMemoryUsage::inc_internal_usage(uint64_t bytes) {
  internal_usage.fetch_add(bytes, std::memory_order_relaxed);
}

void InternalMemoryUsage::dec_internal_usage(uint64_t bytes) {
  // Checks before subtracting, so an unbalanced decrement stops the process instead of wrapping
  // the counter.
  if (bytes > internal_usage.load(std::memory_order_relaxed)) QV_FATAL("Decrementing more than current usage");
  internal_usage.fetch_sub(bytes, std::memory_order_relaxed);
}

uint64_t InternalMemoryUsage::get_internal_usage() { return internal_usage.load(std::memory_order_relaxed); }
