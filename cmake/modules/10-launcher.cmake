# The executable: main + start-up (+ the desktop shell once it exists).
add_executable(launcher "${CMAKE_SOURCE_DIR}/src/main.cpp" "${CMAKE_SOURCE_DIR}/src/run.cpp")
target_link_libraries(launcher PRIVATE launcher_core)
if(TARGET launcher_shell)
  target_link_libraries(launcher PRIVATE launcher_shell)
endif()

# launcher_variant(<name> <source>...)
# An executable built like `launcher` (same sources, libraries, includes and definitions, read
# when the build is generated) plus the given sources. Object files are always linked, so a
# source that defines a symbol the libraries also define (the configuration document, the
# asset table) replaces the library's member: the linker never pulls it in.
function(launcher_variant name)
  add_executable(${name} ${ARGN} $<TARGET_PROPERTY:launcher,SOURCES>)
  target_link_libraries(${name} PRIVATE $<TARGET_PROPERTY:launcher,LINK_LIBRARIES>)
  target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:launcher,INCLUDE_DIRECTORIES>)
  target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:launcher,COMPILE_DEFINITIONS>)
endfunction()
