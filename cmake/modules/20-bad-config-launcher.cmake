# `launcher_bad_config`: the launcher built exactly like `launcher` but with a configuration
# document that does not parse (tests/fixtures/bad-launcher-config.json), so that a test can
# run the real start-up against it.
#
# The bad document's bytes are compiled into the executable as an object file. An object file
# is always linked and defines `launcher_config_document` before the core's archive asks for
# it, so the linker never pulls the good document's archive member: no duplicate symbol.
if(LAUNCHER_BUILD_TESTS)
  set(LAUNCHER_BAD_CONFIG_FILE "${CMAKE_SOURCE_DIR}/tests/fixtures/bad-launcher-config.json")
  set(bad_config_c "${CMAKE_BINARY_DIR}/embedded/bad_config/launcher_config_document.c")
  add_custom_command(
    OUTPUT "${bad_config_c}"
    COMMAND ${CMAKE_COMMAND} -DIN=${LAUNCHER_BAD_CONFIG_FILE} -DOUT=${bad_config_c}
            -DSYMBOL=launcher_config_document -P "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${LAUNCHER_BAD_CONFIG_FILE}" "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    COMMENT "Embedding the broken test configuration document"
    VERBATIM)
  # Same sources and libraries as `launcher`, read when the build is generated, so that the
  # copy follows whatever the desktop shell adds to the real executable.
  add_executable(launcher_bad_config "${bad_config_c}" $<TARGET_PROPERTY:launcher,SOURCES>)
  target_link_libraries(launcher_bad_config PRIVATE $<TARGET_PROPERTY:launcher,LINK_LIBRARIES>)
  target_include_directories(launcher_bad_config PRIVATE
                             $<TARGET_PROPERTY:launcher,INCLUDE_DIRECTORIES>)
  target_compile_definitions(launcher_bad_config PRIVATE
                             $<TARGET_PROPERTY:launcher,COMPILE_DEFINITIONS>)
endif()
