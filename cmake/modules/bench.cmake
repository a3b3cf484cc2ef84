# Measuring tools under bench/, run by bench/run.py (`make bench`), never by the test suites.
# Built with the test suites: a build of the launcher alone (the package's) has no use for them.
if(NOT LAUNCHER_BUILD_TESTS)
  return()
endif()

function(launcher_bench name source)
  add_executable(${name} "${CMAKE_SOURCE_DIR}/bench/${source}")
  target_link_libraries(${name} PRIVATE launcher_core launcher_config)
endfunction()

launcher_bench(bench_clean clean_main.cpp)
launcher_bench(bench_extract extract_main.cpp)
launcher_bench(bench_http http_main.cpp)
launcher_bench(bench_scan scan_main.cpp)
launcher_bench(engine_bench engine_bench.cpp)

# The start-up reference: a minimal WebKitGTK program.
add_executable(bench_minimal_webview "${CMAKE_SOURCE_DIR}/bench/minimal_webview.cpp")
target_link_libraries(bench_minimal_webview PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)
