# GoogleTest for the Windows build, compiled from Debian's sources (libgtest-dev), and
# how a Windows test executable becomes a ctest entry.
set(ORVO_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${ORVO_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
endif()

# The main of every Windows test program: a crash fails it at once.
add_library(orvo_windows_test_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp)
target_link_libraries(orvo_windows_test_main PRIVATE orvo_build_options GTest::gtest)

# Cross-built, the programs run under Wine (the toolchain's emulator) next to one
# persistent wineserver that the two fixture entries start and stop.
if(CMAKE_CROSSCOMPILING)
  set(orvo_wine_run ${PROJECT_SOURCE_DIR}/scripts/wine/run)
  add_test(NAME wine_server_start COMMAND ${orvo_wine_run} --start-server)
  add_test(NAME wine_server_stop COMMAND ${orvo_wine_run} --stop-server)
  set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
endif()

function(orvo_add_windows_test name)
  target_link_libraries(${name} PRIVATE orvo_windows_test_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  if(CMAKE_CROSSCOMPILING)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine)
  endif()
endfunction()
