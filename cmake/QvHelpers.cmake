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
#                [INTERNAL_INCLUDES ...] [VERSION_SCRIPT file]
#                [HOST_SYMBOLS function ...] [PRELOADED])
# One recipe for every library:
#   <name>_headers   the public headers alone, for code that implements or
#                    calls the library's declarations without linking it
#   <name>_core      static archive of SOURCES, compiled once, hidden visibility;
#                    fatal reports name files relative to the library's folder
#   <name>_internal  what tests and benchmarks link to reach internal classes
#                    (the core plus INTERNAL_INCLUDES)
#   <name>           lib<name>.so: the whole core plus EXPORT_SOURCES, versioned,
#                    exporting only what is marked (and what VERSION_SCRIPT keeps)
# Every symbol the library uses must resolve against what it links, except
# the HOST_SYMBOLS: functions the host process exports, left undefined until
# the host loads the library. A check after each link names any other
# undefined symbol. (The fuzzers' build leaves the sanitizer runtime's too.)
# PRELOADED marks an interposer, loaded ahead of the C library into any
# process: a sanitizer runtime must be the first object loaded, so it is never
# instrumented.
function(qv_add_library name)
  cmake_parse_arguments(L "PRELOADED" "VERSION_SCRIPT"
                        "SOURCES;EXPORT_SOURCES;PUBLIC_INCLUDES;INTERNAL_INCLUDES;HOST_SYMBOLS" ${ARGN})
  set(prefix_map -fmacro-prefix-map=${CMAKE_CURRENT_SOURCE_DIR}/=)

  add_library(${name}_headers INTERFACE)
  target_include_directories(${name}_headers INTERFACE ${L_PUBLIC_INCLUDES})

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

  # A library of C units links as C: nothing of the C++ runtime comes along.
  set(language C)
  foreach(source IN LISTS L_SOURCES L_EXPORT_SOURCES)
    if(source MATCHES "\\.(cpp|cc|cxx)$")
      set(language CXX)
    endif()
  endforeach()
  if(NOT L_EXPORT_SOURCES)
    # The shared library is the core alone; CMake wants a source of its own.
    set(L_EXPORT_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/${name}_whole_core.c)
    file(CONFIGURE OUTPUT ${L_EXPORT_SOURCES} CONTENT "/* lib${name}.so is its core archive, linked whole. */\n")
  endif()
  add_library(${name} SHARED ${L_EXPORT_SOURCES})
  qv_shared_library(${name})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE ${language})
  target_include_directories(${name} INTERFACE ${L_PUBLIC_INCLUDES})
  target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_core>"
                        Threads::Threads ${CMAKE_DL_LIBS})
  # Only what the library uses is recorded as needed (g++ adds libm by default).
  target_link_options(${name} PRIVATE -Wl,--as-needed)
  if(L_PRELOADED)
    target_compile_options(${name}_core PRIVATE -fno-sanitize=all)
    target_compile_options(${name} PRIVATE -fno-sanitize=all)
    target_link_options(${name} PRIVATE -fno-sanitize=all)
  endif()
  if(L_HOST_SYMBOLS)
    qv_check_undefined_symbols(${name} ${L_HOST_SYMBOLS})
  elseif(NOT QV_FUZZER_BUILD)
    # (clang, which builds the fuzzers, links its sanitizer runtimes into
    # programs only: there a library leaves their entry points undefined.)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  if(L_VERSION_SCRIPT)
    target_link_options(${name} PRIVATE -Wl,--version-script=${L_VERSION_SCRIPT})
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${L_VERSION_SCRIPT})
  endif()
endfunction()

# qv_check_undefined_symbols(<target> <function>...)
# The linker cannot leave only some symbols undefined, so a library that
# needs the host's functions links without --no-undefined and is checked
# afterwards: an undefined symbol that no linked library versions and that is
# not one of the named functions fails the build. Sanitizer runtimes add
# undefined symbols of their own, so sanitized builds skip the check.
function(qv_check_undefined_symbols target)
  if(SANITIZE OR QV_FUZZER_BUILD)
    return()
  endif()
  string(REPLACE ";" "," allowed "${ARGN}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${target}> -DNM=${CMAKE_NM} "-DALLOWED=${allowed}"
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/QvCheckUndefined.cmake
    VERBATIM)
endfunction()

# qv_require_test_tool(<var> GROUP <tests> PACKAGE <Debian package>
#                      (NAMES <program>... | PATH <file>))
# Finds what a group of tests needs (a program on the PATH, or a file such as
# an npm package's folder) and sets <var> to it, or to nothing when missing.
# A group is never left out silently: with QV_REQUIRE_TEST_TOOLS (on when
# CI=true) a missing tool is a configure error naming the package, otherwise
# the configure output says which group is skipped and what to install.
function(qv_require_test_tool var)
  cmake_parse_arguments(R "" "GROUP;PACKAGE;PATH" "NAMES" ${ARGN})
  if(R_PATH)
    set(found "")
    if(EXISTS "${R_PATH}")
      set(found "${R_PATH}")
    endif()
    set(what "${R_PATH}")
  else()
    find_program(${var}_PROGRAM NAMES ${R_NAMES})
    set(found "")
    if(${var}_PROGRAM)
      set(found "${${var}_PROGRAM}")
    endif()
    list(JOIN R_NAMES " or " what)
  endif()
  set(${var} "${found}" PARENT_SCOPE)
  if(found)
    return()
  endif()
  set(text "${R_GROUP}: ${what} is missing (install ${R_PACKAGE}, e.g. with scripts/setup)")
  if(QV_REQUIRE_TEST_TOOLS)
    message(FATAL_ERROR "${text}")
  endif()
  message(NOTICE "-- Skipping ${text}")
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
set(QV_FUZZ_BUILD_DIR ${CMAKE_BINARY_DIR}/fuzz-build)
if(QV_FUZZ AND NOT SANITIZE AND NOT QV_FUZZER_BUILD)
  qv_require_test_tool(QV_CLANGXX GROUP "fuzz tests" PACKAGE "clang-14 libclang-rt-14-dev" NAMES clang++-14 clang++)
  qv_require_test_tool(QV_CLANG GROUP "fuzz tests" PACKAGE "clang-14 libclang-rt-14-dev" NAMES clang-14 clang)
endif()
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
