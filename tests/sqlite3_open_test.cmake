# The opening tests load a tiny extension of their own; build it as a loadable
# module and hand its path to the test binary.
add_library(sqlbridge_testext MODULE ${CMAKE_CURRENT_SOURCE_DIR}/testext/testext.c)
set_target_properties(sqlbridge_testext PROPERTIES PREFIX "" C_VISIBILITY_PRESET default)
target_include_directories(sqlbridge_testext PRIVATE ${SQLite3_INCLUDE_DIRS})
target_compile_options(sqlbridge_testext PRIVATE ${SQLBRIDGE_WARNINGS})
if(TARGET sqlite3_open_test)
  add_dependencies(sqlite3_open_test sqlbridge_testext)
  target_compile_definitions(sqlite3_open_test PRIVATE
    SQLBRIDGE_TESTEXT_PATH="$<TARGET_FILE:sqlbridge_testext>")
endif()
