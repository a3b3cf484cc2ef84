# Documents and front ends compiled into executables. Each is an object library: its objects
# always go into the executable that links it, so every executable names the one configuration
# document and the one asset table it carries, and no archive member is chosen by link order.

# launcher_embed_file(<target> <file> <symbol>)
# An object library that defines
#   extern "C" const unsigned char <symbol>[];  extern "C" const unsigned long <symbol>_size;
# holding the file's bytes (no terminating NUL counted in the size).
function(launcher_embed_file target file symbol)
  set(out "${CMAKE_BINARY_DIR}/embedded/${target}.c")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol}
            -P "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${file}" "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    COMMENT "Embedding ${file}"
    VERBATIM)
  add_library(${target} OBJECT "${out}")
endfunction()

# launcher_embed_assets(<target> <dist dir>)
# An object library that defines `launcher_shell::embedded_assets()`: every file of the built
# front end in <dist dir>, brotli-compressed by launcher_build_assets (cmake/modules/shell.cmake)
# into <build dir>/<target>/. A directory without index.html fails the configure step.
function(launcher_embed_assets target dist)
  if(NOT EXISTS "${dist}/index.html")
    message(FATAL_ERROR "No built front end (index.html) in ${dist}")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dist}/*")
  set(out "${CMAKE_BINARY_DIR}/${target}")
  # The tool writes one stream per file, numbered from 0; the assembly source includes them,
  # so they are its dependencies as well as the rule's outputs.
  set(blobs "")
  list(LENGTH files count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(APPEND blobs "${out}/blobs/${i}.br")
  endforeach()
  add_custom_command(
    OUTPUT "${out}/assets.S" "${out}/asset_table.cpp" ${blobs}
    COMMAND launcher_build_assets "${dist}" "${out}"
    DEPENDS launcher_build_assets ${files}
    COMMENT "Embedding the front end from ${dist}"
    VERBATIM)
  set_source_files_properties("${out}/assets.S" PROPERTIES
    LANGUAGE ASM OBJECT_DEPENDS "${blobs}")
  add_library(${target} OBJECT "${out}/asset_table.cpp" "${out}/assets.S")
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src")
endfunction()
