# Installation: the public headers under <prefix>/include/sqlbridge/ (a
# consumer puts only <prefix>/include on its path and writes
# #include <sqlbridge/...>), the library (static or shared, as
# BUILD_SHARED_LIBS says), a CMake package (find_package(sqlbridge) gives
# sqlbridge::sqlbridge) and a pkg-config file, sqlbridge.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SQLBRIDGE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/sqlbridge)
set(SQLBRIDGE_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The headers that the umbrella sqlbridge.hpp reaches, and no others (the
# install test compares this list with what the umbrella includes). The
# access layer's internals (sql/conn.hpp, sql/pool.hpp), the driver's
# (sqlite3_detail.hpp), the function bridge's (callback.hpp), the calendar
# arithmetic and the query-string parser are the library's own business.
# detail/ holds what the RegisterX templates need, host/detail/ what the host
# layer's templates need: installed, but not part of the interface.
set(SQLBRIDGE_PUBLIC_HEADERS
  sqlbridge.hpp backup.hpp error.hpp sqlite3.hpp
  detail/aggregate_thunk.hpp detail/rules.hpp detail/thunk.hpp
  base/error.hpp base/expected.hpp base/time.hpp
  host/host.hpp host/detail/caster.hpp host/detail/describe.hpp host/detail/invoke.hpp
  host/detail/markers.hpp host/detail/small_vector.hpp host/detail/traits.hpp host/detail/type.hpp
  host/detail/value.hpp
  sql/access.hpp sql/convert.hpp sql/db.hpp sql/driver.hpp sql/registry.hpp sql/rows.hpp sql/sql.hpp
  sql/stmt.hpp sql/text_ops.hpp sql/tx.hpp)
foreach(header ${SQLBRIDGE_PUBLIC_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sqlbridge/${dir})
endforeach()

install(TARGETS sqlbridge
        EXPORT sqlbridgeTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT sqlbridgeTargets
        NAMESPACE sqlbridge::
        DESTINATION ${SQLBRIDGE_INSTALL_CMAKEDIR})

# A static archive's consumers link the engine and the date library too, so
# the package looks them up; a shared library carries the date library
# itself, but its consumers still link the engine, which the call thunks
# compiled in their code call directly.
if(BUILD_SHARED_LIBS)
  set(SQLBRIDGE_STATIC_DEPS OFF)
else()
  set(SQLBRIDGE_STATIC_DEPS ON)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/sqlbridgeConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/sqlbridgeConfig.cmake
                              INSTALL_DESTINATION ${SQLBRIDGE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sqlbridgeConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/sqlbridgeConfig.cmake ${PROJECT_BINARY_DIR}/sqlbridgeConfigVersion.cmake
        DESTINATION ${SQLBRIDGE_INSTALL_CMAKEDIR})

# pkg-config. The public headers need C++23, so Cflags carry the flag. A
# static archive needs its dependencies on the consumer's link line; a
# shared library names them itself, so they are only Libs.private, except
# the engine, which the consumer's call thunks call.
set(SQLBRIDGE_PC_DEPS "-lsqlite3 -ldate-tz")
foreach(lib ${CMAKE_DL_LIBS})
  string(APPEND SQLBRIDGE_PC_DEPS " -l${lib}")
endforeach()
if(BUILD_SHARED_LIBS)
  set(SQLBRIDGE_PC_LIBS "-lsqlbridge -lsqlite3 -pthread")
  set(SQLBRIDGE_PC_LIBS_PRIVATE "${SQLBRIDGE_PC_DEPS}")
else()
  set(SQLBRIDGE_PC_LIBS "-lsqlbridge ${SQLBRIDGE_PC_DEPS} -pthread")
  set(SQLBRIDGE_PC_LIBS_PRIVATE "")
endif()

# The file names the prefix given to `cmake --install --prefix`, which is
# known only when the install runs; so it is written then, into the build
# tree, and installed from there.
set(_sqlbridge_pc ${PROJECT_BINARY_DIR}/pkgconfig/sqlbridge.pc)
install(CODE "
  set(SQLBRIDGE_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(SQLBRIDGE_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(SQLBRIDGE_PC_LIBS \"${SQLBRIDGE_PC_LIBS}\")
  set(SQLBRIDGE_PC_LIBS_PRIVATE \"${SQLBRIDGE_PC_LIBS_PRIVATE}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/sqlbridge.pc.in\" \"${_sqlbridge_pc}\" @ONLY)
")
install(FILES ${_sqlbridge_pc} DESTINATION ${SQLBRIDGE_INSTALL_PKGCONFIGDIR})
unset(_sqlbridge_pc)
