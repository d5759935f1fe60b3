# A consumer's use of the public templates (consumer/templates.cpp), compiled
# at every optimisation level with warnings as errors, as part of the build: a
# template that warns, or an attribute that cannot be honoured at some level
# (forced inlining), fails here rather than in a consumer's build.
foreach(level O0 O1 O2 O3 Os Og)
  add_library(consumer_templates_${level} OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/consumer/templates.cpp)
  target_link_libraries(consumer_templates_${level} PRIVATE sqlbridge)
  target_compile_options(consumer_templates_${level} PRIVATE -${level} -Wall -Wextra -Werror)
endforeach()
