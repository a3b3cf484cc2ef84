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
  launcher_embed_source("${bad_config_c}" "${LAUNCHER_BAD_CONFIG_FILE}" launcher_config_document)
  launcher_variant(launcher_bad_config "${bad_config_c}")
endif()
