# Small helpers shared by every component's CMakeLists.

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

# qv_add_fuzzer(<name> SOURCES ... [INCLUDES ...] [DEFINES ...] [CORPUS dir] [ARGS ...])
# A libFuzzer program built by clang (-fsanitize=fuzzer,address) beside the
# g++ build, plus a short bounded run in the test suite over the seed corpus.
# New inputs go to build/fuzz/<name>.corpus, never into the repository.
find_program(QV_CLANGXX NAMES clang++-14 clang++)
function(qv_add_fuzzer name)
  if(NOT QV_FUZZ OR NOT QV_CLANGXX OR SANITIZE)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;INCLUDES;DEFINES;ARGS;LIBS" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/fuzz/${name})
  set(flags -std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -Wno-unused-command-line-argument)
  set(deps ${F_SOURCES})
  foreach(inc IN LISTS F_INCLUDES)
    list(APPEND flags -I${inc})
    file(GLOB_RECURSE headers ${inc}/*.h ${inc}/*.hpp)
    list(APPEND deps ${headers})
  endforeach()
  foreach(def IN LISTS F_DEFINES)
    list(APPEND flags -D${def})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus
    COMMAND ${QV_CLANGXX} ${flags} ${F_SOURCES} -o ${out} -lpthread -ldl ${F_LIBS}
    DEPENDS ${deps}
    COMMENT "Building fuzzer ${name}"
    VERBATIM)
  add_custom_target(fuzz_${name} ALL DEPENDS ${out})
  set(corpus ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus)
  if(F_CORPUS)
    list(APPEND corpus ${F_CORPUS})
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${out} -max_total_time=${QV_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
            -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/${name}- ${F_ARGS} ${corpus})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()

find_package(Threads REQUIRED)
