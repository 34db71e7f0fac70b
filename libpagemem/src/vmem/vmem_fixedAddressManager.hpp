// Maps physical pages exactly where the host asks, inside ranges it reserved
// and had tracked; no page manager, aliases or active references here.
#pragma once

class VMEM_FixedAddressManager {
 public:
  static int initialize();
  static int allocate(void* addr, unsigned long len, int prot, int account);
  // Returns the physical pages; the range keeps its old mappings.
  static int free(void* addr, unsigned long len, int account);
  static long get_bs_offset_of_mapped_page(void* addr);

 private:
  static int allocate_page_by_page(void* addr, long pages, int prot, int account);
};
