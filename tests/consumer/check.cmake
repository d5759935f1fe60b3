# Builds the consumer programs (open, hook, clash) against an installed
# prefix at each optimisation level, through one package route, and runs them.
# Every program must build without a warning and exit 0.
#
#   cmake -DROUTE=cmake|pkgconfig -DKIND=static|shared -DPREFIX=<prefix> -DWORK_DIR=<dir>
#         -DCXX=<compiler> "-DOPT_LEVELS=O0;O2" [-DGENERATOR=<generator>] [-DMAKE_PROGRAM=<path>]
#         [-DSANITIZE=<list>] [-DJOBS=<n>] -P check.cmake
#
# SANITIZE repeats the library's sanitizers, whose runtimes every program
# linking it needs. A program that fails to build is reported with its
# compiler's messages; the others still run.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

require(check ROUTE KIND PREFIX WORK_DIR CXX OPT_LEVELS)
if(NOT JOBS)
  set(JOBS 4)
endif()
set(consumer_dir ${CMAKE_CURRENT_LIST_DIR})
set(programs open hook clash)
set(what "${KIND} library through ${ROUTE}")

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

list(JOIN OPT_LEVELS " " levels)
if(ROUTE STREQUAL "cmake")
  set(args -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${PREFIX} "-DOPT_LEVELS=${levels}"
           -DCMAKE_BUILD_TYPE= -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
           -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
           "-DCMAKE_CXX_FLAGS=${extra_flags}" "-DCMAKE_EXE_LINKER_FLAGS=${extra_flags}")
  list(APPEND args ${generator_args})
  run(ignored ${CMAKE_COMMAND} -S ${consumer_dir} -B ${WORK_DIR} ${args})
  # Only the fresh prefix may supply the package.
  file(STRINGS ${WORK_DIR}/CMakeCache.txt found REGEX "^sqlbridge_DIR:")
  string(FIND "${found}" "${PREFIX}/" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "check: the CMake package was not taken from ${PREFIX}: ${found}")
  endif()
  cmake_build(build_cmd ${WORK_DIR})
elseif(ROUTE STREQUAL "pkgconfig")
  find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
  file(GLOB_RECURSE pc_files ${PREFIX}/sqlbridge.pc)
  list(GET pc_files 0 pc_file)
  get_filename_component(pc_dir ${pc_file} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  run(pc_prefix ${PKG_CONFIG} --variable=prefix sqlbridge)
  string(STRIP "${pc_prefix}" pc_prefix)
  if(NOT pc_prefix STREQUAL PREFIX)
    message(FATAL_ERROR "check: sqlbridge.pc names the prefix ${pc_prefix}, not ${PREFIX}")
  endif()
  find_program(MAKE NAMES make gmake REQUIRED)
  set(build_cmd ${MAKE} -k -s -j ${JOBS} -f ${consumer_dir}/Makefile OUT=${WORK_DIR} CXX=${CXX}
                PKG_CONFIG=${PKG_CONFIG} "OPT_LEVELS=${levels}" "CXXFLAGS=${extra_flags}"
                "LDFLAGS=${extra_flags}")
  # A shared library outside the loader's search path is found as a user
  # finds it: through LD_LIBRARY_PATH (the CMake route records an rpath).
  if(KIND STREQUAL "shared")
    get_filename_component(libdir ${pc_dir} DIRECTORY)
    set(ENV{LD_LIBRARY_PATH} "${libdir}:$ENV{LD_LIBRARY_PATH}")
  endif()
else()
  message(FATAL_ERROR "check: unknown ROUTE ${ROUTE}")
endif()

# Build everything that builds; note what does not.
execute_process(COMMAND ${build_cmd} RESULT_VARIABLE build_rc OUTPUT_VARIABLE build_out ERROR_VARIABLE build_err)

set(failed "")
set(passed 0)
foreach(level ${OPT_LEVELS})
  foreach(program ${programs})
    run_program("${program} -${level}" ${WORK_DIR}/${program}-${level})
  endforeach()
endforeach()

list(LENGTH OPT_LEVELS nlevels)
list(LENGTH programs nprograms)
math(EXPR total "${nlevels} * ${nprograms}")
if(failed)
  list(JOIN failed "\n  " failures)
  message(FATAL_ERROR "check: ${what}: ${passed} of ${total} programs ran\n  ${failures}\n"
                      "build output:\n${build_out}\n${build_err}")
endif()
message(STATUS "check: ${what}: ${programs} at -${OPT_LEVELS}: ${total} programs built and ran")
