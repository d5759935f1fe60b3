# run(<out> <command...>): runs a command and stops the script when it fails,
# printing the command and everything it wrote; its standard output goes to <out>.
function(run out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "`${cmd}` failed (${rc}):\n${stdout}\n${stderr}")
  endif()
  set(${out} "${stdout}" PARENT_SCOPE)
endfunction()

# require(<script> <var...>): stops the script unless every named variable is
# set.
function(require script)
  foreach(var ${ARGN})
    if(NOT ${var})
      message(FATAL_ERROR "${script}: ${var} is not set")
    endif()
  endforeach()
endfunction()

# cmake_build(<out> <dir>): the command that builds <dir>, keeping going past
# a failure and printing only what the compiler says.
function(cmake_build out dir)
  set(cmd ${CMAKE_COMMAND} --build ${dir} -j ${JOBS})
  if(GENERATOR MATCHES "Ninja")
    list(APPEND cmd -- -k 0 --quiet)
  else()
    list(APPEND cmd -- -k -s)
  endif()
  set(${out} ${cmd} PARENT_SCOPE)
endfunction()

# run_program(<label> <exe>): runs a built program, counting it in `passed`
# or noting in `failed` why it did not run (or did not build).
macro(run_program label exe)
  if(NOT EXISTS ${exe})
    list(APPEND failed "${label}: does not build")
  else()
    execute_process(COMMAND ${exe} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      string(STRIP "${out}${err}" said)
      list(APPEND failed "${label}: exits ${rc}: ${said}")
    else()
      math(EXPR passed "${passed} + 1")
    endif()
  endif()
endmacro()

# The flags a consumer of these tests adds to its compiles and links: only
# the sanitizers of a sanitized run, whose runtimes the library needs. A clang
# consumer adds nothing else: the package's headers serve every toolchain.
set(extra_flags "")
if(SANITIZE)
  string(APPEND extra_flags "-fsanitize=${SANITIZE} -fno-omit-frame-pointer")
endif()

# The generator and make program of the build under test, as CMake arguments.
set(generator_args "")
if(GENERATOR)
  list(APPEND generator_args -G ${GENERATOR})
endif()
if(MAKE_PROGRAM)
  list(APPEND generator_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
