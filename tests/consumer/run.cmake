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
