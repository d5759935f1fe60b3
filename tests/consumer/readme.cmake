# Builds the README's first example with the README's own instructions: its
# CMakeLists.txt against the static prefix, its pkg-config command line
# against the shared one; each program must print what the README says.
#
#   cmake -DREADME_DIR=<extracted README blocks> -DSTATIC_PREFIX=<dir> -DSHARED_PREFIX=<dir>
#         -DWORK_DIR=<dir> -DCXX=<compiler> [-DGENERATOR=<generator>] [-DMAKE_PROGRAM=<path>]
#         [-DSANITIZE=<list>] -P readme.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

set(example open_create_insert_and_query)
set(cmake_block ${README_DIR}/using_it_from_cmake.cmake)
set(sh_block ${README_DIR}/using_it_through_pkg_config.sh)
foreach(file ${README_DIR}/${example}.cpp ${README_DIR}/${example}.out ${cmake_block} ${sh_block})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "readme: the README gives no ${file}: was a section renamed?")
  endif()
endforeach()
file(READ ${README_DIR}/${example}.out want)

function(expect_output program)
  run(out ${program})
  if(NOT out STREQUAL want)
    message(FATAL_ERROR "readme: ${program} prints:\n${out}\nthe README says:\n${want}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})

# CMake: the README's CMakeLists.txt, building main.cpp into app.
set(dir ${WORK_DIR}/cmake)
file(MAKE_DIRECTORY ${dir}/build)
configure_file(${cmake_block} ${dir}/CMakeLists.txt COPYONLY)
configure_file(${README_DIR}/${example}.cpp ${dir}/main.cpp COPYONLY)
set(args -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${STATIC_PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
         "-DCMAKE_CXX_FLAGS=${extra_flags}" "-DCMAKE_EXE_LINKER_FLAGS=${extra_flags}")
list(APPEND args ${generator_args})
run(ignored ${CMAKE_COMMAND} -S ${dir} -B ${dir}/build ${args})
run(ignored ${CMAKE_COMMAND} --build ${dir}/build)
expect_output(${dir}/build/app)

# pkg-config: the README's compiler command lines, run by the shell in the
# directory that holds main.cpp.
set(dir ${WORK_DIR}/pkgconfig)
file(MAKE_DIRECTORY ${dir})
configure_file(${README_DIR}/${example}.cpp ${dir}/main.cpp COPYONLY)
file(STRINGS ${sh_block} lines REGEX "^(g\\+\\+|c\\+\\+) ")
if(NOT lines)
  message(FATAL_ERROR "readme: ${sh_block} holds no compiler command line")
endif()
file(GLOB_RECURSE pc_files ${SHARED_PREFIX}/sqlbridge.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
get_filename_component(libdir ${pc_dir} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
foreach(line ${lines})
  string(REGEX REPLACE "^(g\\+\\+|c\\+\\+) " "${CXX} ${extra_flags} " line "${line}")
  execute_process(COMMAND sh -c "${line}" WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readme: `${line}` failed (${rc}):\n${err}")
  endif()
endforeach()
set(ENV{LD_LIBRARY_PATH} "${libdir}:$ENV{LD_LIBRARY_PATH}")
expect_output(${dir}/app)
message(STATUS "readme: the first example builds and runs through both routes")
