# The HTTP client's benchmark driver (bench/run.py runs it; `make test` does not).
add_executable(bench_http "${CMAKE_SOURCE_DIR}/bench/http_main.cpp")
target_link_libraries(bench_http PRIVATE launcher_core)
