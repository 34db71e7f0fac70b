# Small helpers shared by every component's CMakeLists.

# qv_hide_symbols(<target>...)
# Every library is compiled with hidden visibility; what it exports is marked
# in its sources (or named by a version script).
function(qv_hide_symbols)
  set_target_properties(${ARGN} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# qv_shared_library(<target>...)
# What every shared library of the tree has: hidden visibility, build/lib/,
# and the project's version as the library's (SONAME lib<name>.so.<major>).
function(qv_shared_library)
  qv_hide_symbols(${ARGN})
  set_target_properties(${ARGN} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()

# qv_add_library(<name> SOURCES ... [EXPORT_SOURCES ...] [PUBLIC_INCLUDES ...]
#                [INTERNAL_INCLUDES ...] [VERSION_SCRIPT file] [HOST_SYMBOLS])
# One recipe for every library:
#   <name>_core      static archive of SOURCES, compiled once, hidden visibility;
#                    fatal reports name files relative to the library's folder
#   <name>_internal  what tests and benchmarks link to reach internal classes
#                    (the core plus INTERNAL_INCLUDES)
#   <name>           lib<name>.so: the whole core plus EXPORT_SOURCES, versioned,
#                    exporting only what is marked (and what VERSION_SCRIPT keeps)
# HOST_SYMBOLS leaves the functions the host process exports undefined, to be
# resolved when the host loads the library; otherwise every symbol must resolve.
function(qv_add_library name)
  cmake_parse_arguments(L "HOST_SYMBOLS" "VERSION_SCRIPT"
                        "SOURCES;EXPORT_SOURCES;PUBLIC_INCLUDES;INTERNAL_INCLUDES" ${ARGN})
  set(prefix_map -fmacro-prefix-map=${CMAKE_CURRENT_SOURCE_DIR}/=)

  add_library(${name}_core STATIC ${L_SOURCES})
  qv_hide_symbols(${name}_core)
  target_include_directories(${name}_core PUBLIC ${L_PUBLIC_INCLUDES} PRIVATE ${L_INTERNAL_INCLUDES})
  target_compile_options(${name}_core PRIVATE ${prefix_map})
  target_link_libraries(${name}_core PUBLIC Threads::Threads ${CMAKE_DL_LIBS})

  add_library(${name}_internal INTERFACE)
  target_link_libraries(${name}_internal INTERFACE ${name}_core)
  target_include_directories(${name}_internal INTERFACE ${L_INTERNAL_INCLUDES})
  # Inline checks in internal headers report the same paths as the core's.
  target_compile_options(${name}_internal INTERFACE ${prefix_map})

  if(NOT L_EXPORT_SOURCES)
    set(L_EXPORT_SOURCES ${L_VERSION_SCRIPT})
  endif()
  add_library(${name} SHARED ${L_EXPORT_SOURCES})
  qv_shared_library(${name})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
  target_include_directories(${name} INTERFACE ${L_PUBLIC_INCLUDES})
  target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_core>"
                        Threads::Threads ${CMAKE_DL_LIBS})
  # Only what the library uses is recorded as needed (g++ adds libm by default).
  target_link_options(${name} PRIVATE -Wl,--as-needed)
  if(NOT L_HOST_SYMBOLS)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  if(L_VERSION_SCRIPT)
    target_link_options(${name} PRIVATE -Wl,--version-script=${L_VERSION_SCRIPT})
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${L_VERSION_SCRIPT})
  endif()
endfunction()

# qv_add_gtest(<name> SOURCES ... [LIBS ...] [INCLUDES ...] [ENV ...])
# A GoogleTest program whose cases each run as their own ctest process, so
# one-time initialisation, global tables and fatal paths never leak between them.
function(qv_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;INCLUDES;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# qv_add_benchmark(<name> SOURCES ... [LIBS ...] [INCLUDES ...])
# A Google Benchmark program in build/bench/. scripts/bench runs every program
# there; a benchmark names its baseline with state.SetLabel("vs:<benchmark name>")
# and the table shows its time as a ratio to that baseline from the same run.
function(qv_add_benchmark name)
  if(NOT QV_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads ${CMAKE_DL_LIBS})
  if(B_INCLUDES)
    target_include_directories(${name} PRIVATE ${B_INCLUDES})
  endif()
endfunction()

# qv_add_fuzzer(<name> SOURCES ... LIBS ... [CORPUS dir] [ARGS ...])
# A libFuzzer program linked from the same library targets as everything else.
# libFuzzer needs clang while the main build uses g++, so the fuzzers come from
# a second configuration of this tree (build/fuzz-build, compiled by clang with
# -fsanitize=fuzzer-no-link,address,undefined) that builds only them; the main
# build drives it and runs each briefly in the test suite over its seed corpus.
# New inputs go to build/fuzz/<name>.corpus, never into the repository.
find_program(QV_CLANGXX NAMES clang++-14 clang++)
find_program(QV_CLANG NAMES clang-14 clang)
set(QV_FUZZ_BUILD_DIR ${CMAKE_BINARY_DIR}/fuzz-build)
function(qv_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS;ARGS" ${ARGN})
  if(QV_FUZZER_BUILD)
    add_executable(${name} ${F_SOURCES})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(qv_fuzzers ${name})
    return()
  endif()
  if(NOT QV_FUZZ OR NOT QV_CLANGXX OR NOT QV_CLANG OR SANITIZE)
    return()
  endif()
  set_property(GLOBAL PROPERTY QV_HAS_FUZZERS TRUE)
  set(corpus ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus)
  file(MAKE_DIRECTORY ${corpus})
  if(F_CORPUS)
    list(APPEND corpus ${F_CORPUS})
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${QV_FUZZ_BUILD_DIR}/fuzz/${name} -max_total_time=${QV_FUZZ_SECONDS} -timeout=10
            -rss_limit_mb=2048 -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/${name}- ${F_ARGS} ${corpus})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()

# qv_add_fuzz_build(): after every component, the clang configuration that
# builds the fuzzers, when any were declared.
function(qv_add_fuzz_build)
  get_property(has_fuzzers GLOBAL PROPERTY QV_HAS_FUZZERS)
  if(QV_FUZZER_BUILD OR NOT has_fuzzers)
    return()
  endif()
  include(ExternalProject)
  string(REPLACE ";" "|" components "${QV_COMPONENTS}")
  ExternalProject_Add(fuzzers
    SOURCE_DIR ${QV_ROOT}
    BINARY_DIR ${QV_FUZZ_BUILD_DIR}
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS -DCMAKE_C_COMPILER=${QV_CLANG} -DCMAKE_CXX_COMPILER=${QV_CLANGXX}
               -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZER_BUILD=ON -DQV_BENCH=OFF
               -DQV_COMPONENTS=${components}
    LIST_SEPARATOR |
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${QV_FUZZ_BUILD_DIR} --target qv_fuzzers
    INSTALL_COMMAND ""
    BUILD_ALWAYS TRUE
    USES_TERMINAL_CONFIGURE TRUE
    USES_TERMINAL_BUILD TRUE)
endfunction()

find_package(Threads REQUIRED)
