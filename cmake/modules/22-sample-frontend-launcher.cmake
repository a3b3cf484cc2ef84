# `launcher_sample_frontend`: `launcher_sample_config` (configuration pointing at the sample
# content server) with the real front end embedded instead of the build's own asset table, so
# that the end-to-end suite can play through the page a player sees while the other shell
# checks keep the minimal page. Built only when LAUNCHER_E2E_FRONTEND_DIST names a built front
# end (the Makefile's test-e2e passes frontend/dist).
#
# Like the configuration document, the second asset table is compiled into the executable as
# object files: they define `launcher_shell::embedded_assets()` before the shell's archive is
# searched, so the archive's own table is never pulled in and the core is not built twice.
set(LAUNCHER_E2E_FRONTEND_DIST "" CACHE PATH
    "Built front end embedded into launcher_sample_frontend (empty: no such target)")
if(LAUNCHER_BUILD_TESTS AND TARGET launcher_sample_config AND LAUNCHER_E2E_FRONTEND_DIST)
  if(NOT EXISTS "${LAUNCHER_E2E_FRONTEND_DIST}/index.html")
    message(FATAL_ERROR "LAUNCHER_E2E_FRONTEND_DIST has no index.html: "
                        "${LAUNCHER_E2E_FRONTEND_DIST}")
  endif()
  file(GLOB_RECURSE _e2e_dist_files CONFIGURE_DEPENDS "${LAUNCHER_E2E_FRONTEND_DIST}/*")
  set(_e2e_assets "${CMAKE_BINARY_DIR}/assets_sample_frontend")
  set(_e2e_blobs "")
  list(LENGTH _e2e_dist_files _e2e_count)
  math(EXPR _e2e_last "${_e2e_count} - 1")
  foreach(i RANGE ${_e2e_last})
    list(APPEND _e2e_blobs "${_e2e_assets}/blobs/${i}.br")
  endforeach()
  add_custom_command(
    OUTPUT "${_e2e_assets}/assets.S" "${_e2e_assets}/asset_table.cpp" ${_e2e_blobs}
    COMMAND launcher_build_assets "${LAUNCHER_E2E_FRONTEND_DIST}" "${_e2e_assets}"
    DEPENDS launcher_build_assets ${_e2e_dist_files}
    COMMENT "Embedding the front end from ${LAUNCHER_E2E_FRONTEND_DIST} for the e2e suite"
    VERBATIM)
  set_source_files_properties("${_e2e_assets}/assets.S" PROPERTIES
    LANGUAGE ASM OBJECT_DEPENDS "${_e2e_blobs}")
  launcher_variant(launcher_sample_frontend
                   "${CMAKE_BINARY_DIR}/embedded/sample_config/launcher_config_document.c"
                   "${_e2e_assets}/asset_table.cpp" "${_e2e_assets}/assets.S")
endif()
