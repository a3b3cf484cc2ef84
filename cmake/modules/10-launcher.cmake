# The executable: main + start-up (+ the desktop shell once it exists).
add_executable(launcher "${CMAKE_SOURCE_DIR}/src/main.cpp" "${CMAKE_SOURCE_DIR}/src/run.cpp")
target_link_libraries(launcher PRIVATE launcher_core)
if(TARGET launcher_shell)
  target_link_libraries(launcher PRIVATE launcher_shell)
endif()
