// The shared library exports every function the host binds by name, and
// nothing else: a missing or misspelled export fails here.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace {

// ResolvesEveryExportedName looks up each name here through dlsym on the loaded library and
// reports every one that resolves to null, so a new export needs its name added here.
const char* const EXPORTS[] = {
    // Module entry and callbacks.
    "qv_initialize_tall",
    "qv_set_log_callback_tall",
    "qv_set_report_and_die_callback_tall",
    // Virtual ranges.
    "qv_mreserve_tall",
    "qv_munreserve_tall",
    "qv_mmap_tall",
    "qv_munmap_tall",
    "qv_mprotect_tall",
    "qv_page_prot_tall",
    "qv_register_space_tall",
    "qv_register_alias_for_space_tall",
    "qv_register_pzone_for_space_tall",
    "qv_unregister_space_tall",
    "qv_mmap_within_space_tall",
    "qv_munmap_from_space_tall",
    "qv_multimap_within_space_tall",
    "qv_multimap_between_spaces_tall",
    "qv_munmap_aliases_tall",
    "qv_populate_page_table_chunk_tall",
    "qv_pretouch_committed_pages_tall",
    "qv_get_pzone_for_addr_within_space_tall",
    "qv_get_backing_storage_offset_tall",
    "qv_mremap_tall",
    "qv_mbatch_remap_tall",
    "qv_mbatch_protect_tall",
    "qv_munshatter_tall",
    "qv_mprobe2_tall",
    "qv_mprobe_tall",
    "qv_mbatch_start_tall",
    "qv_mbatch_commit_tall",
    "qv_mbatch_abort_tall",
    "qv_tlb_invalidate_tall",
    "qv_probe_segv_tall",
    "qv_ktl_is_coredumping_tall",
    "qv_select_partition_tall",
    "qv_set_lock_flag_tall",
    "qv_get_elastic_tall",
    "qv_is_running_on_container_tall",
    "qv_xmd_api_version_tall",
    "qv_ktl_version_tall",
    // Physical memory and statistics.
    "qv_create_pzone_tall",
    "qv_pmem_set_maximum_tall",
    "qv_pmem_set_account_maximum_tall",
    "qv_pmem_fund_account_tall",
    "qv_pmem_get_prezero_stats_tall",
    "qv_pmem_get_account_usage_tall",
    "qv_pmem_get_fund_stats_tall",
    "qv_pmem_set_account_funds_tall",
    "qv_pmem_set_accounts_to_credit_tall",
    "qv_pmem_reset_account_watermarks_tall",
    "qv_pmem_prezero_tall",
    "qv_pmem_prefill_scrubbed_freelist_chunk_tall",
    "qv_pmem_prefill_scrubbed_freelist_tall",
    "qv_pmem_uncommit_all_memory_tall",
    "qv_pmem_subsys_initialized_tall",
    "qv_pmem_using_transparent_huge_pages_tall",
    "qv_pmem_using_explicit_huge_pages_tall",
    "qv_pmem_backing_storage_fd_tall",
    "qv_pmem_get_rcontrol_tall",
    "qv_report_stats_tall",
    "qv_get_stats_for_space_tall",
    "qv_get_stats_for_pmem_tall",
    "qv_get_stats_for_pzone_tall",
    "qv_reset_watermarks_for_pzone_tall",
    "qv_pmem_get_peak_committed_tall",
    "qv_pmem_is_funded_tall",
    "qv_refresh_free_memory_tall",
    "qv_get_total_mapped_size_tall",
    "qv_get_total_populated_size_tall",
    "qv_get_internal_usage_tall",
};

// Internal names that must stay out of the dynamic symbol table.
const char* const INTERNALS[] = {"_ZN4VMEM10initializeEP21qv_tall_configuration",
                                 "_ZN4PMEM10initializeEP21qv_tall_configuration", "_Z14report_and_diePKciS0_"};

// The build puts tests in <build>/tests and the library in <build>/lib.
std::string library_path() {
  // readlink does not write a terminating null, so one byte is held back and the returned length n
  // builds the string instead.
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // If the executable's path cannot be read, the bare file name is used and dlopen searches the
  // usual library path for it.
  if (n <= 0) return "libpagemem.so";
  std::string path(exe, static_cast<size_t>(n));
  // Cut at the last slash to keep the directory: "/b/tests/api_dlopen_test" becomes "/b/tests",
  // giving "/b/tests/../lib/libpagemem.so".
  path.resize(path.rfind('/'));
  return path + "/../lib/libpagemem.so";
}

// Each test gets its own handle: SetUp opens the library and TearDown closes it.
class SharedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW binds every undefined symbol at load, so a library with an unresolvable reference
    // fails here rather than at its first call.
    handle = dlopen(library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    // A fatal failure in SetUp skips the test body; dlerror supplies the loader's reason.
    ASSERT_NE(nullptr, handle) << dlerror();
  }
  void TearDown() override {
    // The check covers a failed dlopen, where handle stays null.
    if (handle != nullptr) dlclose(handle);
  }
  void* handle = nullptr;
};

TEST_F(SharedLibrary, ResolvesEveryExportedName) {
  // EXPECT rather than ASSERT, so every missing name is reported in one run, each tagged with its
  // name.
  for (const char* name : EXPORTS) EXPECT_NE(nullptr, dlsym(handle, name)) << name;
}

TEST_F(SharedLibrary, KeepsInternalSymbolsHidden) {
  // A non-null result would mean the mangled name is visible in the library's dynamic symbol
  // table.
  for (const char* name : INTERNALS) EXPECT_EQ(nullptr, dlsym(handle, name)) << name;
}

TEST_F(SharedLibrary, ConstantsWorkBeforeInitialisation) {
  // The cast assumes the export takes no arguments and returns int; no qv_initialize_tall call
  // precedes it, so the call shows the export works without a started module.
  auto version = reinterpret_cast<int (*)()>(dlsym(handle, "qv_xmd_api_version_tall"));
  ASSERT_NE(nullptr, version);
  EXPECT_EQ(140, version());
}

}  // namespace
