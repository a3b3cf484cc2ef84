# The desktop shell's modules that need no GTK (permission set, settings-store logic) and their
# suites, for builds in which the shell library `launcher_shell` does not exist: they then get a
# small library of their own. Where `launcher_shell` exists these files are part of it and
# tests/CMakeLists.txt builds tests/shell/*_test.cpp against it. Decided at the end of the
# configure step, after every fragment has had its say.
set(LAUNCHER_SHELL_PURE_SOURCES
  "${CMAKE_SOURCE_DIR}/src/shell/permissions.cpp")
set(LAUNCHER_SHELL_PURE_TESTS
  "${CMAKE_SOURCE_DIR}/tests/shell/permissions_test.cpp")

function(launcher_shell_pure_fallback)
  if(TARGET launcher_shell)
    return()
  endif()
  add_library(launcher_shell_pure STATIC ${LAUNCHER_SHELL_PURE_SOURCES})
  target_link_libraries(launcher_shell_pure PUBLIC launcher_core)
  if(NOT LAUNCHER_BUILD_TESTS)
    return()
  endif()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  foreach(test_source ${LAUNCHER_SHELL_PURE_TESTS})
    get_filename_component(test_name "${test_source}" NAME_WE)
    set(test_name "shell_${test_name}")
    add_executable(${test_name} "${test_source}")
    target_link_libraries(${test_name} PRIVATE launcher_shell_pure launcher_test_support
                          GTest::gtest_main)
    gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
cmake_language(DEFER CALL launcher_shell_pure_fallback)
