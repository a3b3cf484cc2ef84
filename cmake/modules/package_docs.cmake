# The documents the Debian package ships beside the executable, made in the build directory
# under package-docs/ by the target `launcher_package_docs`:
#   copyright         machine-readable: the launcher's own code (LICENSE), the built-in root
#                     certificates and, when the page is the real front end, its npm packages
#                     as license-checker lists them from frontend/node_modules
#   changelog.gz      a native package's changelog for the project version
#   <command>.1.gz    the manual page
# Both compressed files are made with `gzip -9n`: the most compression, no name or time stamp.

set(LAUNCHER_PACKAGE_MAINTAINER "Quillan <launcher@quillan.net>")
# The package's home page is the website the launcher's configuration names (none when it
# names none, as some test configurations do).
file(READ "${LAUNCHER_CONFIG_FILE}" _config_text)
string(JSON LAUNCHER_PACKAGE_HOMEPAGE ERROR_VARIABLE _no_website GET "${_config_text}" WEBSITE_URL)
if(_no_website)
  set(LAUNCHER_PACKAGE_HOMEPAGE "")
endif()

set(_docs "${CMAKE_BINARY_DIR}/package-docs")
file(MAKE_DIRECTORY "${_docs}")

# The changelog's date is the last commit's, so that building a release again gives the same
# file; without a repository it is the build's (SOURCE_DATE_EPOCH, when set).
execute_process(COMMAND git -C "${CMAKE_SOURCE_DIR}" log -1 --format=%ct
                OUTPUT_VARIABLE _commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _git_result ERROR_QUIET)
if(_git_result EQUAL 0 AND _commit_time MATCHES "^[0-9]+$" AND NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${_commit_time}")
  string(TIMESTAMP _changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  string(TIMESTAMP _changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
file(CONFIGURE OUTPUT "${_docs}/changelog" @ONLY CONTENT
"${LAUNCHER_PACKAGE_NAME} (${PROJECT_VERSION}) stable; urgency=medium

  * Release ${PROJECT_VERSION} of the Quillan Launcher.

 -- ${LAUNCHER_PACKAGE_MAINTAINER}  ${_changelog_date}
")
configure_file("${CMAKE_SOURCE_DIR}/app/${LAUNCHER_PACKAGE_NAME}.1.in"
               "${_docs}/${LAUNCHER_PACKAGE_NAME}.1" @ONLY)

set(_gzipped "")
foreach(doc IN ITEMS changelog "${LAUNCHER_PACKAGE_NAME}.1")
  add_custom_command(
    OUTPUT "${_docs}/${doc}.gz"
    COMMAND gzip -9n --force --keep "${_docs}/${doc}"
    DEPENDS "${_docs}/${doc}"
    VERBATIM)
  list(APPEND _gzipped "${_docs}/${doc}.gz")
endforeach()

# The npm packages count only when the embedded page is the front end built from them.
set(_copyright_inputs "${CMAKE_SOURCE_DIR}/LICENSE" "${CMAKE_SOURCE_DIR}/tools/make_copyright.py")
set(_copyright_npm "")
set(_frontend "${CMAKE_SOURCE_DIR}/frontend")
file(REAL_PATH "${LAUNCHER_FRONTEND_DIST}" _dist)
file(REAL_PATH "${_frontend}/dist" _frontend_dist)
if(_dist STREQUAL _frontend_dist)
  set(_listing "${_docs}/npm-licences.json")
  set(_checker "${_frontend}/node_modules/.bin/license-checker")
  # The fields to read from each package, besides its licence file's path.
  set(_fields "${CMAKE_SOURCE_DIR}/tools/license_checker_fields.json")
  add_custom_command(
    OUTPUT "${_listing}"
    COMMAND "${_checker}" --production --excludePrivatePackages --json --start "${_frontend}"
            --customPath "${_fields}" --out "${_listing}"
    DEPENDS "${_frontend}/package-lock.json" "${_frontend}/dist/index.html" "${_fields}"
    COMMENT "Listing the licences of the front end's npm packages"
    VERBATIM)
  list(APPEND _copyright_inputs "${_listing}")
  set(_copyright_npm --npm "${_listing}")
endif()
add_custom_command(
  OUTPUT "${_docs}/copyright"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/make_copyright.py"
          --out "${_docs}/copyright" --licence "${CMAKE_SOURCE_DIR}/LICENSE"
          --contact "${LAUNCHER_PACKAGE_MAINTAINER}" "--source=${LAUNCHER_PACKAGE_HOMEPAGE}"
          ${_copyright_npm}
  DEPENDS ${_copyright_inputs}
  COMMENT "Writing the package's copyright file"
  VERBATIM)

add_custom_target(launcher_package_docs ALL DEPENDS "${_docs}/copyright" ${_gzipped})

install(FILES "${_docs}/copyright" "${_docs}/changelog.gz"
        DESTINATION "share/doc/${LAUNCHER_PACKAGE_NAME}")
install(FILES "${_docs}/${LAUNCHER_PACKAGE_NAME}.1.gz" DESTINATION share/man/man1)
