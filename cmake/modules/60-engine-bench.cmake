# The engine's benchmark driver (bench/run.py runs it; `make test` does not).
add_executable(engine_bench "${CMAKE_SOURCE_DIR}/bench/engine_bench.cpp")
target_link_libraries(engine_bench PRIVATE launcher_core)
