# Runs one README example in a directory of its own and compares what it
# prints with the text the README gives for it, when it gives one.
#
#   cmake -DPROGRAM=<exe> -DWORK_DIR=<dir> [-DEXPECTED=<file>] -P run.cmake
cmake_minimum_required(VERSION 3.25)

file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND ${PROGRAM} WORKING_DIRECTORY ${WORK_DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example exits ${rc}\nstandard output:\n${out}\nstandard error:\n${err}")
endif()
if(EXPECTED AND EXISTS ${EXPECTED})
  file(READ ${EXPECTED} want)
  if(NOT out STREQUAL want)
    message(FATAL_ERROR "the example prints:\n${out}\nthe README says:\n${want}")
  endif()
endif()
