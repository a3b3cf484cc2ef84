# Measuring tools under bench/ (not run by the test suites).
add_executable(bench_extract "${CMAKE_SOURCE_DIR}/bench/extract_main.cpp")
target_link_libraries(bench_extract PRIVATE launcher_core)
