# The end-to-end test runs the demonstration program: build it first and
# hand the test its path.
if(TARGET demo_e2e_test AND TARGET functions)
  add_dependencies(demo_e2e_test functions)
  target_compile_definitions(demo_e2e_test PRIVATE DEMO_PROGRAM="$<TARGET_FILE:functions>")
endif()
