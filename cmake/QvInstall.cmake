# Install rules: `cmake --install build --prefix DIR` puts the libraries, the
# interposers, the tools and the public headers under DIR, with a CMake
# package (find_package(QuovellNative)) whose imported targets a host project
# links. Only what this build configured is installed and described.
include(CMakePackageConfigHelpers)

set(QV_INSTALL_LIBS pagemem diagprof hostsvc hostnmt heaphook trackhook syshook scryvo)
set(QV_INSTALL_TOOLS asmlocmap ticklocmap csl2bin)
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

# Each library's headers go to DIR/include/<library>/, so a host writes
# <diagprof/util.hpp> or <pagemem/qv_tall.h> with DIR/include as its only
# include folder (qv_install_headers keeps their includes of each other working).
include(${CMAKE_CURRENT_LIST_DIR}/QvInstallHeaders.cmake)
if(TARGET pagemem)
  qv_install_headers(pagemem ${QV_ROOT}/libpagemem/include)
endif()
if(TARGET diagprof)
  qv_install_headers(diagprof ${QV_ROOT}/libdiagprof/include/share ${QV_ROOT}/libdiagprof/include/os/posix)
endif()
if(TARGET hostsvc)
  qv_install_headers(hostsvc ${QV_ROOT}/host/services/host_services.hpp)
endif()
if(TARGET hostnmt)
  qv_install_headers(hostnmt ${QV_ROOT}/host/nmt/hostnmt.hpp)
endif()
if(TARGET heaphook OR TARGET trackhook OR TARGET syshook)
  qv_install_headers(syshooks ${QV_ROOT}/syshooks/include)
endif()
if(TARGET scryvo)
  qv_install_headers(scryvo ${QV_ROOT}/libscryvo/include)
endif()

# The console's browser side belongs to the host layer: a host built on the
# installed libdiagprof serves these files (the stylesheet every page names,
# the shell at "/" and the XSLT engine it loads) from DIR/share/quovell/web,
# which the package names as QuovellNative_WEB_DIR. The engine comes from npm
# (scripts/setup); without it only the shell is missing.
set(QV_WEB_INSTALL_DIR share/quovell/web)
if(TARGET hostsvc)
  install(FILES ${QV_ROOT}/host/web/shared.xsl ${QV_ROOT}/host/web/index.html ${QV_ROOT}/host/web/shell.js
                ${QV_ROOT}/host/web/live.js
          DESTINATION ${QV_WEB_INSTALL_DIR})
  install(FILES ${QV_ROOT}/host/web/node_modules/xslt-processor/dist/umd/xslt-processor.global.js
          DESTINATION ${QV_WEB_INSTALL_DIR} RENAME xslt-processor.js OPTIONAL)
endif()

set(config_dir ${CMAKE_BINARY_DIR}/qv-package)
configure_package_config_file(${QV_ROOT}/cmake/QuovellNativeConfig.cmake.in ${config_dir}/QuovellNativeConfig.cmake
                              INSTALL_DESTINATION lib/cmake/QuovellNative PATH_VARS QV_WEB_INSTALL_DIR)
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
