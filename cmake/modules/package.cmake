# The Debian package: `make package` → quillan-launcher_<version>_amd64.deb with the stripped
# executable in /usr/bin, its desktop entry and the icons from app/icons. Library dependencies are derived
# from the executable with dpkg-shlibdeps.

install(PROGRAMS "$<TARGET_FILE:launcher>" DESTINATION bin RENAME "${LAUNCHER_PACKAGE_NAME}")
# install(PROGRAMS) copies a plain file, which CPACK_STRIP_FILES does not strip (only installed
# targets are): strip the installed copy here when the install asks for stripping.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\"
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quillan Launcher")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "amd64")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quillan <launcher@quillan.net>")
set(CPACK_DEBIAN_PACKAGE_SECTION "games")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME
    "${CPACK_PACKAGE_NAME}_${CPACK_PACKAGE_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb")
include(CPack)
