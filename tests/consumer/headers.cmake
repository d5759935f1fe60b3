# Builds one program per installed header (headers/) against an installed
# prefix, through the CMake package, and runs each: every header must compile
# alone and link in a program that uses what it declares.
#
#   cmake -DPREFIX=<prefix> -DWORK_DIR=<dir> -DCXX=<compiler> [-DGENERATOR=<generator>]
#         [-DMAKE_PROGRAM=<path>] [-DSANITIZE=<list>] [-DJOBS=<n>] -P headers.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

require(headers PREFIX WORK_DIR CXX)
if(NOT JOBS)
  set(JOBS 4)
endif()

file(REMOVE_RECURSE ${WORK_DIR})
run(ignored ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/headers -B ${WORK_DIR} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_BUILD_TYPE= -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF "-DCMAKE_CXX_FLAGS=${extra_flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${extra_flags}" ${generator_args})
cmake_build(build_cmd ${WORK_DIR})
execute_process(COMMAND ${build_cmd} RESULT_VARIABLE build_rc OUTPUT_VARIABLE build_out ERROR_VARIABLE build_err)

file(READ ${WORK_DIR}/programs.txt programs)
set(failed "")
set(passed 0)
foreach(entry ${programs})
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 header)
  list(GET pair 1 exe)
  run_program("<sqlbridge/${header}>" ${WORK_DIR}/${exe})
endforeach()
list(LENGTH programs total)
if(failed)
  list(JOIN failed "\n  " failures)
  message(FATAL_ERROR "headers: ${passed} of ${total} programs ran\n  ${failures}\n"
                      "build output:\n${build_out}\n${build_err}")
endif()
message(STATUS "headers: ${total} installed headers, each alone in a program that builds and runs")
