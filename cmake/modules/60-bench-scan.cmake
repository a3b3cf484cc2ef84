# The scan benchmark's driver (bench/run.py); not run by the test suites.
add_executable(bench_scan "${CMAKE_SOURCE_DIR}/bench/scan_main.cpp")
target_link_libraries(bench_scan PRIVATE launcher_core)
