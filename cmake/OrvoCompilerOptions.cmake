# Warnings and sanitizers for every target of this project, through one interface target.
add_library(orvo_build_options INTERFACE)
if(MSVC)
  target_compile_options(orvo_build_options INTERFACE /W4)
else()
  target_compile_options(orvo_build_options INTERFACE -Wall -Wextra -Wpedantic)
  # GCC 12 reports std::string concatenation as overlapping memcpy when optimising
  # (a known false positive of -Wrestrict).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(orvo_build_options INTERFACE -Wno-restrict)
  endif()
  if(ORVO_WARNINGS_AS_ERRORS)
    target_compile_options(orvo_build_options INTERFACE -Werror)
  endif()
endif()

if(ORVO_SANITIZE)
  target_compile_options(orvo_build_options INTERFACE -fsanitize=${ORVO_SANITIZE} -fno-omit-frame-pointer
                                                      -fno-sanitize-recover=all)
  target_link_options(orvo_build_options INTERFACE -fsanitize=${ORVO_SANITIZE})
endif()
