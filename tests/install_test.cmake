# Installs the build tree into a scratch prefix and builds a tiny consumer
# against it, through the CMake package and through pkg-config.
add_test(NAME install_test
         COMMAND ${CMAKE_COMMAND}
                 -DBUILD_DIR=${PROJECT_BINARY_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_test
                 -DCXX=${CMAKE_CXX_COMPILER}
                 "-DGENERATOR=${CMAKE_GENERATOR}"
                 -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
                 -DSANITIZE=${SQLBRIDGE_SANITIZE}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/check_install.cmake)
set_tests_properties(install_test PROPERTIES TIMEOUT 120)
