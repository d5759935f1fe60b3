# The README's C++ examples, taken from README.md itself at configure time (a
# change to the README configures again): each is built against the library
# with -Wall -Wextra -Werror and run as the test readme.<section>, which also
# compares its output with the text the README shows after it.
set(_readme ${PROJECT_SOURCE_DIR}/README.md)
set(_extract ${CMAKE_CURRENT_SOURCE_DIR}/readme/extract.awk)
set(_dir ${CMAKE_CURRENT_BINARY_DIR}/readme)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_readme} ${_extract})

find_program(AWK NAMES awk mawk gawk REQUIRED)
file(REMOVE_RECURSE ${_dir}/extracted)
file(MAKE_DIRECTORY ${_dir}/extracted)
execute_process(COMMAND ${AWK} -v out=${_dir}/extracted -v readme=${_readme} -f ${_extract} ${_readme}
                OUTPUT_VARIABLE _names RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "could not extract the examples of ${_readme}")
endif()
string(REGEX MATCHALL "[^\n]+" _names "${_names}")
if(NOT _names)
  message(FATAL_ERROR "${_readme} has no C++ examples")
endif()

foreach(_name ${_names})
  # Copied only when changed, so that an unchanged example is not rebuilt.
  file(COPY_FILE ${_dir}/extracted/${_name}.cpp ${_dir}/${_name}.cpp ONLY_IF_DIFFERENT)
  if(EXISTS ${_dir}/extracted/${_name}.out)
    file(COPY_FILE ${_dir}/extracted/${_name}.out ${_dir}/${_name}.out ONLY_IF_DIFFERENT)
  else()
    file(REMOVE ${_dir}/${_name}.out)
  endif()
  add_executable(readme_${_name} ${_dir}/${_name}.cpp)
  target_link_libraries(readme_${_name} PRIVATE sqlbridge)
  target_compile_options(readme_${_name} PRIVATE -Wall -Wextra -Werror)
  add_test(NAME readme.${_name}
           COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:readme_${_name}> -DWORK_DIR=${_dir}/${_name}.run
                   -DEXPECTED=${_dir}/${_name}.out -P ${CMAKE_CURRENT_SOURCE_DIR}/readme/run.cmake)
endforeach()

unset(_readme)
unset(_extract)
unset(_dir)
unset(_names)
unset(_rc)
