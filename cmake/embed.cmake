# launcher_embed_file(<target> <file> <symbol>)
# Makes a static library that defines
#   extern "C" const unsigned char <symbol>[];  extern "C" const unsigned long <symbol>_size;
# holding the file's bytes (no terminating NUL counted in the size).
function(launcher_embed_file target file symbol)
  set(out "${CMAKE_BINARY_DIR}/embedded/${symbol}.c")
  launcher_embed_source("${out}" "${file}" ${symbol})
  add_library(${target} STATIC "${out}")
endfunction()

# launcher_embed_source(<out.c> <file> <symbol>)
# Only the generated source: a rule that writes <out.c> with the same two definitions.
function(launcher_embed_source out file symbol)
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol}
            -P "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${file}" "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    COMMENT "Embedding ${file}"
    VERBATIM)
endfunction()
