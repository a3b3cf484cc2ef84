# The Debian package: `make package` → quillan-launcher_<version>_amd64.deb with the stripped
# executable in /usr/bin, its desktop entry, the icons from app/icons, and the copyright file,
# changelog and manual page of package_docs.cmake. Library dependencies are derived from the
# executable with dpkg-shlibdeps.
include(cmake/modules/package_docs.cmake)

install(PROGRAMS "$<TARGET_FILE:launcher>" DESTINATION bin RENAME "${LAUNCHER_PACKAGE_NAME}")
# install(PROGRAMS) copies a plain file, which CPACK_STRIP_FILES does not strip (only installed
# targets are): strip the installed copy here when the install asks for stripping, and, as
# Debian's own packages are, without the compiler's notes in .comment.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${LAUNCHER_PACKAGE_NAME}\"
                    RESULT_VARIABLE _strip_result)
    if(NOT _strip_result EQUAL 0)
      message(FATAL_ERROR \"strip failed on ${LAUNCHER_PACKAGE_NAME}\")
    endif()
  endif()")
install(FILES "${CMAKE_SOURCE_DIR}/app/${LAUNCHER_PACKAGE_NAME}.desktop"
        DESTINATION share/applications)
foreach(icon IN ITEMS "32x32:32x32" "128x128:128x128" "256x256:128x128@2x")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 icon_dir)
  list(GET icon 1 icon_file)
  install(FILES "${CMAKE_SOURCE_DIR}/app/icons/${icon_file}.png"
          DESTINATION "share/icons/hicolor/${icon_dir}/apps"
          RENAME "${LAUNCHER_PACKAGE_NAME}.png")
endforeach()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${LAUNCHER_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Quillan")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher that installs, updates and starts the game Varno")
# The extended description; CPack puts the summary above it and indents it as the control
# file wants (an empty line becomes " .").
set(CPACK_PACKAGE_DESCRIPTION "Quillan Launcher keeps the client of the game Varno in step with the content
server: it compares the installed files with the server's manifest, downloads
and unpacks what is missing or changed, and verifies the result. An update
that arrives while the game runs is held back until the game has ended.

Its window also repairs the installation, starts the game and shows the
game's news and links. The launcher updates itself from packages signed with
the publisher's key.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "amd64")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LAUNCHER_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${LAUNCHER_PACKAGE_HOMEPAGE}")
# Not "games": that section's programs live in /usr/games, and the launcher is no game itself.
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The self-updater installs with pkexec when the launcher does not run as root. Everything else
# works without it, so it is recommended, not required.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME
    "${CPACK_PACKAGE_NAME}_${CPACK_PACKAGE_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb")
include(CPack)
