# Compiler-specific flags for the project's own targets, kept in this one file.
#
# Clang 16 implements what GCC 12's <expected> needs but still reports
# __cpp_concepts as 201907, and the header asks for 202002; told the newer
# value, clang reads the header. The flag is a directory compile option, so it
# reaches the project's own targets (library, tests, bench, fuzz targets) and
# never GCC, nor a consumer's flags through the installed package. clang-tidy
# reads it from the compile database of a clang build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L;-Wno-macro-redefined>")
endif()
