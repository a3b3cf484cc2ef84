# The desktop shell: window, asset scheme, IPC, events, permission set, plugins. Its asset
# table is not part of it: each executable links one (launcher_embed_assets).
enable_language(ASM)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

# The front end's built files; the minimal page under app/page until the real one exists.
if(EXISTS "${CMAKE_SOURCE_DIR}/frontend/dist/index.html")
  set(_launcher_dist_default "${CMAKE_SOURCE_DIR}/frontend/dist")
else()
  set(_launcher_dist_default "${CMAKE_SOURCE_DIR}/app/page")
endif()
set(LAUNCHER_FRONTEND_DIST "${_launcher_dist_default}" CACHE PATH
    "Directory of the front end's built files, embedded as the asset table")

# Build-time tool: brotli-compresses every file into the asset table.
add_executable(launcher_build_assets "${CMAKE_SOURCE_DIR}/tools/build_assets.cpp")
target_link_libraries(launcher_build_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

# The self-updater's build-time settings (the two cache options of CMakeLists.txt).
configure_file("${CMAKE_SOURCE_DIR}/cmake/updater_settings.h.in"
               "${CMAKE_BINARY_DIR}/generated/shell/updater_settings.h" @ONLY)

file(GLOB_RECURSE SHELL_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/shell/*.cpp")
add_library(launcher_shell STATIC ${SHELL_SOURCES})
target_link_libraries(launcher_shell
  PUBLIC launcher_core PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::GIO PkgConfig::BROTLI
         PkgConfig::GLIB fmt::fmt nlohmann_json::nlohmann_json
  PRIVATE OpenSSL::Crypto)
target_include_directories(launcher_shell PRIVATE "${CMAKE_BINARY_DIR}/generated")
# The scripts the shell installs in its pages, kept as scripts so that they read and parse as
# such (tests/CMakeLists.txt checks that they do).
launcher_embed_file(launcher_shell_api_script_blob "${CMAKE_SOURCE_DIR}/src/shell/page/shell_api.js"
                    launcher_shell_api_script)
launcher_embed_file(launcher_body_guard_script_blob
                    "${CMAKE_SOURCE_DIR}/src/shell/page/body_guard.js" launcher_body_guard_script)
target_link_libraries(launcher_shell PRIVATE launcher_shell_api_script_blob
                      launcher_body_guard_script_blob)
# The version the launcher reports and compares updates with is the project's, the one the
# package is built with: written once, in CMakeLists.txt.
target_compile_definitions(launcher_shell PUBLIC LAUNCHER_VERSION="${PROJECT_VERSION}")

# The shipped front end's asset table.
launcher_embed_assets(launcher_assets "${LAUNCHER_FRONTEND_DIST}")
