# The installed package, as a consumer meets it. install.static installs this
# build tree; install.shared builds the library alone again, shared, in a
# scratch directory and installs that. Each consumer.<kind>.<route> test then
# builds the programs in consumer/ against one prefix, through the CMake
# package or through pkg-config, at every optimisation level, and runs them.
set(_it ${CMAKE_CURRENT_BINARY_DIR}/install_test)
set(_consumer ${CMAKE_CURRENT_SOURCE_DIR}/consumer)
set(_opt_levels O0 O1 O2 O3 Os Og)
if(SQLBRIDGE_SANITIZE)
  # Under the sanitizers the programs run to catch faults at run time; that
  # every level compiles is the plain build's business.
  set(_opt_levels O0 O2)
endif()
set(_jobs 4)
set(_tools -DCXX=${CMAKE_CXX_COMPILER} -DCC=${CMAKE_C_COMPILER} "-DGENERATOR=${CMAKE_GENERATOR}"
           -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} "-DSANITIZE=${SQLBRIDGE_SANITIZE}" -DJOBS=${_jobs})

add_test(NAME install.static
         COMMAND ${CMAKE_COMMAND} ${_tools} -DKIND=static -DBUILD_DIR=${PROJECT_BINARY_DIR}
                 -DPREFIX=${_it}/static -P ${_consumer}/install.cmake)
add_test(NAME install.shared
         COMMAND ${CMAKE_COMMAND} ${_tools} -DKIND=shared -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DBUILD_DIR=${_it}/shared-build -DPREFIX=${_it}/shared -P ${_consumer}/install.cmake)
set_tests_properties(install.static PROPERTIES FIXTURES_SETUP sqlbridge_static TIMEOUT 60)
set_tests_properties(install.shared PROPERTIES FIXTURES_SETUP sqlbridge_shared TIMEOUT 240
                                                PROCESSORS ${_jobs})

foreach(kind static shared)
  foreach(route cmake pkgconfig)
    add_test(NAME consumer.${kind}.${route}
             COMMAND ${CMAKE_COMMAND} ${_tools} -DKIND=${kind} -DROUTE=${route} -DPREFIX=${_it}/${kind}
                     -DWORK_DIR=${_it}/${kind}-${route} "-DOPT_LEVELS=${_opt_levels}"
                     -P ${_consumer}/check.cmake)
    set_tests_properties(consumer.${kind}.${route} PROPERTIES FIXTURES_REQUIRED sqlbridge_${kind}
                                                              TIMEOUT 240 PROCESSORS ${_jobs})
  endforeach()
endforeach()

# Every installed header alone in a program that uses it (see headers.cmake).
add_test(NAME consumer.headers
         COMMAND ${CMAKE_COMMAND} ${_tools} -DPREFIX=${_it}/static -DWORK_DIR=${_it}/headers
                 -P ${_consumer}/headers.cmake)
set_tests_properties(consumer.headers PROPERTIES FIXTURES_REQUIRED sqlbridge_static TIMEOUT 240
                                                  PROCESSORS ${_jobs})

# The README's own instructions, with its first example (see readme.cmake).
add_test(NAME consumer.readme
         COMMAND ${CMAKE_COMMAND} ${_tools} -DREADME_DIR=${CMAKE_CURRENT_BINARY_DIR}/readme/extracted
                 -DSTATIC_PREFIX=${_it}/static -DSHARED_PREFIX=${_it}/shared -DWORK_DIR=${_it}/readme
                 -P ${_consumer}/readme.cmake)
set_tests_properties(consumer.readme PROPERTIES FIXTURES_REQUIRED "sqlbridge_static;sqlbridge_shared"
                                                 TIMEOUT 120)

unset(_it)
unset(_consumer)
unset(_opt_levels)
unset(_jobs)
unset(_tools)
