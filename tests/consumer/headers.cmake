# Builds one program per installed header (headers/) against an installed
# prefix, through the CMake package, and runs each: every header must compile
# alone and link in a program that uses what it declares.
#
#   cmake -DPREFIX=<prefix> -DWORK_DIR=<dir> -DCXX=<compiler> [-DGENERATOR=<generator>]
#         [-DMAKE_PROGRAM=<path>] [-DSANITIZE=<list>] [-DJOBS=<n>] -P headers.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

foreach(var PREFIX WORK_DIR CXX)
  if(NOT ${var})
    message(FATAL_ERROR "headers: ${var} is not set")
  endif()
endforeach()
if(NOT JOBS)
  set(JOBS 4)
endif()

file(REMOVE_RECURSE ${WORK_DIR})
run(ignored ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/headers -B ${WORK_DIR} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_BUILD_TYPE= -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF "-DCMAKE_CXX_FLAGS=${extra_flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${extra_flags}" ${generator_args})
set(build_cmd ${CMAKE_COMMAND} --build ${WORK_DIR} -j ${JOBS})
if(GENERATOR MATCHES "Ninja")
  list(APPEND build_cmd -- -k 0 --quiet)
else()
  list(APPEND build_cmd -- -k -s)
endif()
execute_process(COMMAND ${build_cmd} RESULT_VARIABLE build_rc OUTPUT_VARIABLE build_out ERROR_VARIABLE build_err)

file(READ ${WORK_DIR}/programs.txt programs)
set(failed "")
set(passed 0)
foreach(entry ${programs})
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 header)
  list(GET pair 1 exe)
  if(NOT EXISTS ${WORK_DIR}/${exe})
    list(APPEND failed "<sqlbridge/${header}>: does not build")
    continue()
  endif()
  execute_process(COMMAND ${WORK_DIR}/${exe} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(STRIP "${out}${err}" said)
    list(APPEND failed "<sqlbridge/${header}>: exits ${rc}: ${said}")
  else()
    math(EXPR passed "${passed} + 1")
  endif()
endforeach()
list(LENGTH programs total)
if(failed)
  list(JOIN failed "\n  " failures)
  message(FATAL_ERROR "headers: ${passed} of ${total} programs ran\n  ${failures}\n"
                      "build output:\n${build_out}\n${build_err}")
endif()
message(STATUS "headers: ${total} installed headers, each alone in a program that builds and runs")
