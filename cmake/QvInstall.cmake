# Install rules: `cmake --install build --prefix DIR` puts the libraries, the
# interposers, the tools and the public headers under DIR, with a CMake
# package (find_package(QuovellNative)) whose imported targets a host project
# links. Only what this build configured is installed and described.
include(CMakePackageConfigHelpers)

set(QV_INSTALL_LIBS pagemem diagprof hostsvc hostnmt heaphook trackhook syshook scryvo)
set(QV_INSTALL_TOOLS asmlocmap ticklocmap)
set(QV_INSTALLED_LIBS)
foreach(lib IN LISTS QV_INSTALL_LIBS)
  if(TARGET ${lib})
    install(TARGETS ${lib} LIBRARY DESTINATION lib)
    list(APPEND QV_INSTALLED_LIBS ${lib})
  endif()
endforeach()
foreach(tool IN LISTS QV_INSTALL_TOOLS)
  if(TARGET ${tool})
    # The tools find the LLVM library where the build found it.
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH_USE_LINK_PATH TRUE)
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
  endif()
endforeach()

# Headers keep the layout their includes expect, one folder per library.
if(TARGET pagemem)
  install(FILES ${QV_ROOT}/libpagemem/include/qv_tall.h DESTINATION include/pagemem)
endif()
if(TARGET diagprof)
  install(DIRECTORY ${QV_ROOT}/libdiagprof/include/share/ ${QV_ROOT}/libdiagprof/include/os/posix/
          DESTINATION include/diagprof FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")
endif()
if(TARGET hostsvc)
  install(FILES ${QV_ROOT}/host/services/host_services.hpp DESTINATION include/hostsvc)
endif()
if(TARGET hostnmt)
  install(FILES ${QV_ROOT}/host/nmt/hostnmt.hpp DESTINATION include/hostnmt)
endif()
if(TARGET heaphook OR TARGET trackhook OR TARGET syshook)
  install(FILES ${QV_ROOT}/syshooks/include/qv_syshooks.h DESTINATION include/syshooks)
endif()
if(TARGET scryvo)
  install(DIRECTORY ${QV_ROOT}/libscryvo/include/ DESTINATION include/scryvo
          FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")
endif()

set(config_dir ${CMAKE_BINARY_DIR}/qv-package)
configure_file(${QV_ROOT}/cmake/QuovellNativeConfig.cmake.in ${config_dir}/QuovellNativeConfig.cmake @ONLY)
write_basic_package_version_file(${config_dir}/QuovellNativeConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${config_dir}/QuovellNativeConfig.cmake ${config_dir}/QuovellNativeConfigVersion.cmake
        DESTINATION lib/cmake/QuovellNative)

# The consumer test installs this build into the build folder and builds a
# small project against it. Sanitized libraries would need the sanitizer
# runtime in the consumer too, so the test exists in plain builds only.
if(NOT SANITIZE AND QV_INSTALLED_LIBS)
  string(REPLACE ";" "," libs "${QV_INSTALLED_LIBS}")
  add_test(NAME install.consumer
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${QV_ROOT}/cmake/consumer-test
                   -DLIBS=${libs} -DGENERATOR=${CMAKE_GENERATOR}
                   -P ${QV_ROOT}/cmake/consumer-test/run.cmake)
  set_tests_properties(install.consumer PROPERTIES TIMEOUT 300)
endif()
