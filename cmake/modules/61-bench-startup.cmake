# Start-up benchmark reference (bench/run.py): a minimal WebKitGTK program.
if(TARGET launcher_shell)
  add_executable(bench_minimal_webview "${CMAKE_SOURCE_DIR}/bench/minimal_webview.cpp")
  target_link_libraries(bench_minimal_webview PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)
endif()
