# Launchers for the end-to-end suite (tests/e2e): the real start-up and shell, each with another
# configuration document or front end.

set(LAUNCHER_E2E_FRONTEND_DIST "" CACHE PATH
    "Built front end embedded into launcher_sample_frontend (empty: no such target)")
if(NOT LAUNCHER_BUILD_TESTS)
  return()
endif()

# Each build directory gets a sample-server port of its own below the ephemeral range, so that
# the e2e suites of several checkouts on one machine never meet on one server.
string(MD5 _dir_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_dir_hash}" 0 4 _dir_hash)
math(EXPR _default_port "20000 + 0x${_dir_hash} % 12000")
set(LAUNCHER_E2E_PORT ${_default_port} CACHE STRING
    "Port of the sample content server in the e2e suite")

# `launcher_bad_config`: a configuration document that does not parse, so that a test can run
# the real start-up against it.
launcher_embed_file(launcher_config_bad "${CMAKE_SOURCE_DIR}/tests/fixtures/bad-launcher-config.json"
                    launcher_config_document)
launcher_executable(launcher_bad_config CONFIG launcher_config_bad ASSETS launcher_assets)

# `launcher_sample_config`: a configuration whose content-server address is the sample content
# server on 127.0.0.1:LAUNCHER_E2E_PORT, for the round trips of start_download and
# repair_client. tools/content_server.py writes the document; the suite reads its address back.
set(sample_dir "${CMAKE_BINARY_DIR}/embedded/sample_config")
set(sample_json "${sample_dir}/launcher-config.json")
add_custom_command(
  OUTPUT "${sample_json}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${sample_dir}"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/content_server.py" config
          ${LAUNCHER_E2E_PORT} --out "${sample_json}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/content_server.py" "${LAUNCHER_CONFIG_FILE}"
  VERBATIM)
launcher_embed_file(launcher_config_sample "${sample_json}" launcher_config_document)
launcher_executable(launcher_sample_config CONFIG launcher_config_sample ASSETS launcher_assets)

# `launcher_sample_frontend`: the sample configuration with the real front end, so that the
# suite plays through the page a player sees while the other shell checks keep the minimal
# page. Built only when LAUNCHER_E2E_FRONTEND_DIST names a built front end (the Makefile's
# test-e2e passes frontend/dist).
if(LAUNCHER_E2E_FRONTEND_DIST)
  launcher_embed_assets(launcher_assets_e2e "${LAUNCHER_E2E_FRONTEND_DIST}")
  launcher_executable(launcher_sample_frontend CONFIG launcher_config_sample
                      ASSETS launcher_assets_e2e)
endif()
