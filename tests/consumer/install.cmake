# Installs sqlbridge into a fresh prefix and checks what was installed: the
# library of the asked kind, and exactly the headers that the umbrella
# <sqlbridge/sqlbridge.hpp> reaches.
#
#   cmake -DPREFIX=<dir> -DCXX=<compiler> -DKIND=static -DBUILD_DIR=<build tree> -P install.cmake
#   cmake -DPREFIX=<dir> -DCXX=<compiler> -DKIND=shared -DSOURCE_DIR=<source tree>
#         -DBUILD_DIR=<scratch build dir> -DCC=<C compiler> [-DGENERATOR=<generator>]
#         [-DMAKE_PROGRAM=<path>] [-DSANITIZE=<list>] [-DJOBS=<n>] -P install.cmake
#
# With SOURCE_DIR the library alone is first configured and built, shared,
# into BUILD_DIR (kept from run to run, so a rebuild is incremental).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

require(install PREFIX CXX KIND BUILD_DIR)

if(SOURCE_DIR)
  set(args -DBUILD_SHARED_LIBS=ON -DSQLBRIDGE_TESTS=OFF -DSQLBRIDGE_BENCH=OFF -DCMAKE_BUILD_TYPE=Release
           -DCMAKE_CXX_COMPILER=${CXX} "-DSQLBRIDGE_SANITIZE=${SANITIZE}")
  if(CC)
    list(APPEND args -DCMAKE_C_COMPILER=${CC})
  endif()
  list(APPEND args ${generator_args})
  if(NOT JOBS)
    cmake_host_system_information(RESULT JOBS QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  run(ignored ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} ${args})
  run(ignored ${CMAKE_COMMAND} --build ${BUILD_DIR} --target sqlbridge -j ${JOBS})
endif()

file(REMOVE_RECURSE ${PREFIX})
run(ignored ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

# The library of the asked kind, and not the other.
file(GLOB_RECURSE archives ${PREFIX}/libsqlbridge.a)
file(GLOB_RECURSE shared_objects ${PREFIX}/libsqlbridge.so)
if(KIND STREQUAL "static" AND (NOT archives OR shared_objects))
  message(FATAL_ERROR "install: a static install holds [${archives}] and [${shared_objects}]")
elseif(KIND STREQUAL "shared" AND (archives OR NOT shared_objects))
  message(FATAL_ERROR "install: a shared install holds [${shared_objects}] and [${archives}]")
endif()
foreach(file sqlbridgeConfig.cmake sqlbridgeConfigVersion.cmake sqlbridgeTargets.cmake sqlbridge.pc)
  file(GLOB_RECURSE found ${PREFIX}/${file})
  if(NOT found)
    message(FATAL_ERROR "install: ${file} was not installed")
  endif()
endforeach()

# The installed headers are exactly those that the umbrella reaches.
set(include_root ${PREFIX}/include)
file(GLOB_RECURSE installed RELATIVE ${include_root} ${include_root}/*)
set(probe ${PREFIX}/../umbrella-${KIND}.cpp)
file(WRITE ${probe} "#include <sqlbridge/sqlbridge.hpp>\n")
run(deps ${CXX} -std=c++2b -I${include_root} -MM ${probe})
string(REPLACE "\\\n" " " deps "${deps}")
separate_arguments(deps UNIX_COMMAND "${deps}")
set(reached "")
foreach(dep ${deps})
  cmake_path(IS_PREFIX include_root "${dep}" NORMALIZE under)
  if(under)
    cmake_path(RELATIVE_PATH dep BASE_DIRECTORY ${include_root} OUTPUT_VARIABLE rel)
    list(APPEND reached ${rel})
  endif()
endforeach()
list(SORT installed)
list(SORT reached)
list(REMOVE_DUPLICATES reached)
if(NOT installed STREQUAL reached)
  set(unused ${installed})
  list(REMOVE_ITEM unused ${reached})
  set(missing ${reached})
  list(REMOVE_ITEM missing ${installed})
  message(FATAL_ERROR "install: installed headers differ from those the umbrella reaches:\n"
                      "  installed but not reached: ${unused}\n  reached but not installed: ${missing}")
endif()
list(LENGTH installed count)
message(STATUS "install: ${KIND} library and ${count} headers in ${PREFIX}")
