# The root certificates the HTTP client trusts, compiled into launcher_core: Debian's CA bundle
# as found at build time, plus the PEM file LAUNCHER_EXTRA_CA_FILE when one is given (for
# tests that run a TLS server on 127.0.0.1). The system store is never read at run time.
set(LAUNCHER_SYSTEM_CA_FILE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "CA bundle whose certificates are built into the program")
if(NOT EXISTS "${LAUNCHER_SYSTEM_CA_FILE}")
  message(FATAL_ERROR "No CA bundle at ${LAUNCHER_SYSTEM_CA_FILE} (install ca-certificates)")
endif()

set(_root_sources "${LAUNCHER_SYSTEM_CA_FILE}")
if(LAUNCHER_EXTRA_CA_FILE)
  if(NOT EXISTS "${LAUNCHER_EXTRA_CA_FILE}")
    message(FATAL_ERROR "LAUNCHER_EXTRA_CA_FILE ${LAUNCHER_EXTRA_CA_FILE} does not exist")
  endif()
  list(APPEND _root_sources "${LAUNCHER_EXTRA_CA_FILE}")
endif()

set(_root_bundle "${CMAKE_BINARY_DIR}/embedded/root-certificates.pem")
add_custom_command(
  OUTPUT "${_root_bundle}"
  COMMAND ${CMAKE_COMMAND} "-DOUT=${_root_bundle}" "-DIN=${LAUNCHER_SYSTEM_CA_FILE}"
          "-DEXTRA=${LAUNCHER_EXTRA_CA_FILE}"
          -P "${CMAKE_SOURCE_DIR}/cmake/concat_files.cmake"
  DEPENDS ${_root_sources} "${CMAKE_SOURCE_DIR}/cmake/concat_files.cmake"
  COMMENT "Collecting the built-in root certificates"
  VERBATIM)
launcher_embed_file(launcher_root_certificates_blob "${_root_bundle}" launcher_root_certificates)
target_link_libraries(launcher_core PRIVATE launcher_root_certificates_blob)
