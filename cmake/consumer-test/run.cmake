# Installs the build at BUILD_DIR into BUILD_DIR/consumer/install, builds the
# consumer project against it and runs each of its programs.
string(REPLACE "," ";" lib_list "${LIBS}")
set(work ${BUILD_DIR}/consumer)
file(REMOVE_RECURSE ${work})
function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()
step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${work}/install)
step(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${work}/build -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${work}/install
     "-DQV_LIBS=${LIBS}")
step(${CMAKE_COMMAND} --build ${work}/build)
foreach(lib IN LISTS lib_list)
  step(${work}/build/use_${lib})
endforeach()

# A component the tree does not have fails find_package, naming it.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${work}/missing -G ${GENERATOR}
                        -DCMAKE_PREFIX_PATH=${work}/install "-DQV_LIBS=${LIBS},nosuchlib"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT "${out}${err}" MATCHES "nosuchlib")
  message(FATAL_ERROR "find_package accepted the missing component nosuchlib:\n${out}${err}")
endif()
