# Installs a build tree into a fresh prefix and builds the consumer in this
# folder against it twice: once through the CMake package (find_package) and
# once through pkg-config. Each build must run and print 42.
#
#   cmake -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch dir> -DCXX=<compiler>
#         [-DGENERATOR=<generator>] [-DMAKE_PROGRAM=<path>] [-DSANITIZE=<list>]
#         -P check_install.cmake
#
# SANITIZE repeats the build's sanitizers: its static libraries need the
# sanitizer runtimes wherever they are linked.
cmake_minimum_required(VERSION 3.25)

foreach(var BUILD_DIR WORK_DIR CXX)
  if(NOT ${var})
    message(FATAL_ERROR "check_install: ${var} is not set")
  endif()
endforeach()
set(consumer_dir ${CMAKE_CURRENT_LIST_DIR})
set(prefix ${WORK_DIR}/prefix)
set(extra_flags "")
if(SANITIZE)
  set(extra_flags "-fsanitize=${SANITIZE} -fno-omit-frame-pointer")
endif()

# Runs a command and stops the check when it fails; its output goes to ${out}.
function(run out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "check_install: `${cmd}` failed (${rc}):\n${stdout}\n${stderr}")
  endif()
  set(${out} "${stdout}" PARENT_SCOPE)
endfunction()

function(expect_42 what program)
  run(output ${program})
  if(NOT output STREQUAL "42\n")
    message(FATAL_ERROR "check_install: ${what} consumer printed \"${output}\", expected \"42\\n\"")
  endif()
  message(STATUS "${what} consumer: ok")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# 1. Install.
run(ignored ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(header sqlite3.hpp error.hpp backup.hpp callback.hpp sql/sql.hpp sql/driver.hpp base/error.hpp
               host/host.hpp)
  if(NOT EXISTS ${prefix}/include/sqlbridge/${header})
    message(FATAL_ERROR "check_install: include/sqlbridge/${header} was not installed")
  endif()
endforeach()

# 2. The CMake package. Only the fresh prefix may supply it.
set(generator_args "")
if(GENERATOR)
  list(APPEND generator_args -G ${GENERATOR})
endif()
if(MAKE_PROGRAM)
  list(APPEND generator_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
run(ignored ${CMAKE_COMMAND} -S ${consumer_dir} -B ${WORK_DIR}/cmake-build ${generator_args}
    -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    "-DCMAKE_CXX_FLAGS=${extra_flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${extra_flags}")
file(STRINGS ${WORK_DIR}/cmake-build/CMakeCache.txt found REGEX "^sqlbridge_DIR:")
string(FIND "${found}" "${prefix}/" at)
if(NOT at GREATER -1)
  message(FATAL_ERROR "check_install: the package was not taken from ${prefix}: ${found}")
endif()
run(ignored ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
expect_42("CMake package" ${WORK_DIR}/cmake-build/consumer)

# 3. pkg-config.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
file(GLOB_RECURSE pc_files ${prefix}/sqlbridge.pc)
if(NOT pc_files)
  message(FATAL_ERROR "check_install: sqlbridge.pc was not installed")
endif()
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(pc_flags ${PKG_CONFIG} --cflags --libs sqlbridge)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(sanitize_flags UNIX_COMMAND "${extra_flags}")
# The package's flags go after the source, as static libraries must.
run(ignored ${CXX} -std=c++23 ${sanitize_flags} ${consumer_dir}/main.cpp ${pc_flags}
    -o ${WORK_DIR}/consumer-pkgconfig)
expect_42("pkg-config" ${WORK_DIR}/consumer-pkgconfig)
