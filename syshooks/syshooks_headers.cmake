# The interposers' public header (include/qv_syshooks.h) as the INTERFACE
# target syshooks_headers, for the interposers and for whatever registers
# hooks with them, whichever components the build configures.
include_guard(GLOBAL)
add_library(syshooks_headers INTERFACE)
target_include_directories(syshooks_headers INTERFACE ${CMAKE_CURRENT_LIST_DIR}/include)
