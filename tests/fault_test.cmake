# The fault tests run the engine over a test-only VFS of their own.
if(TARGET fault_test)
  target_sources(fault_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/faultvfs.cpp)
endif()
