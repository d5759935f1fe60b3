# Installation of the library: the public headers under include/sqlbridge/
# (keeping their relative layout, so `#include "sql/sql.hpp"` works with
# -I<prefix>/include/sqlbridge), the static libraries, a CMake package
# (find_package(sqlbridge CONFIG) gives sqlbridge::sqlbridge) and a
# pkg-config file, sqlbridge.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SQLBRIDGE_INSTALL_INCLUDEDIR include/sqlbridge)
set(SQLBRIDGE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/sqlbridge)
set(SQLBRIDGE_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The include directory of an installed consumer. sqlbridge_base and
# sqlbridge_host carry it already; the others state it too, so that each
# exported target is complete on its own. The public headers need C++23
# (std::expected), which an installed consumer has to be told.
target_include_directories(sqlbridge_sql PUBLIC $<INSTALL_INTERFACE:${SQLBRIDGE_INSTALL_INCLUDEDIR}>)
target_include_directories(sqlbridge PUBLIC $<INSTALL_INTERFACE:${SQLBRIDGE_INSTALL_INCLUDEDIR}>)
target_compile_features(sqlbridge_base PUBLIC cxx_std_23)

# Headers. The folders go whole (new headers need no edit here); the driver's
# headers sit at the root beside its sources.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/base ${PROJECT_SOURCE_DIR}/sql ${PROJECT_SOURCE_DIR}/host
        DESTINATION ${SQLBRIDGE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.hpp")
file(GLOB SQLBRIDGE_ROOT_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/*.hpp)
install(FILES ${SQLBRIDGE_ROOT_HEADERS} DESTINATION ${SQLBRIDGE_INSTALL_INCLUDEDIR})

# Libraries and their exported descriptions. sqlbridge_host is an INTERFACE
# library while host/ has no sources; it is exported all the same, since
# sqlbridge names it in its link interface.
install(TARGETS sqlbridge sqlbridge_sql sqlbridge_host sqlbridge_base
        EXPORT sqlbridgeTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT sqlbridgeTargets
        NAMESPACE sqlbridge::
        DESTINATION ${SQLBRIDGE_INSTALL_CMAKEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/sqlbridgeConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/sqlbridgeConfig.cmake
                              INSTALL_DESTINATION ${SQLBRIDGE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sqlbridgeConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/sqlbridgeConfig.cmake ${PROJECT_BINARY_DIR}/sqlbridgeConfigVersion.cmake
        DESTINATION ${SQLBRIDGE_INSTALL_CMAKEDIR})

# pkg-config. Static libraries need every library in Libs, in link order; a
# header-only sqlbridge_host has no archive to name.
set(SQLBRIDGE_PC_LIBS "-lsqlbridge -lsqlbridge_sql")
get_target_property(_sqlbridge_host_type sqlbridge_host TYPE)
if(NOT _sqlbridge_host_type STREQUAL "INTERFACE_LIBRARY")
  string(APPEND SQLBRIDGE_PC_LIBS " -lsqlbridge_host")
endif()
string(APPEND SQLBRIDGE_PC_LIBS " -lsqlbridge_base -lsqlite3 -ldate-tz -ldl -pthread")
unset(_sqlbridge_host_type)

# The file names the prefix given to `cmake --install --prefix`, which is
# known only when the install runs; so it is written then, into the build
# tree, and installed from there.
set(_sqlbridge_pc ${PROJECT_BINARY_DIR}/pkgconfig/sqlbridge.pc)
install(CODE "
  set(SQLBRIDGE_PC_INCLUDEDIR \"${SQLBRIDGE_INSTALL_INCLUDEDIR}\")
  set(SQLBRIDGE_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(SQLBRIDGE_PC_LIBS \"${SQLBRIDGE_PC_LIBS}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/sqlbridge.pc.in\" \"${_sqlbridge_pc}\" @ONLY)
")
install(FILES ${_sqlbridge_pc} DESTINATION ${SQLBRIDGE_INSTALL_PKGCONFIGDIR})
unset(_sqlbridge_pc)
