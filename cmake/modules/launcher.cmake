# launcher_executable(<name> CONFIG <document library> ASSETS <asset library>)
# The launcher's start-up and shell with the configuration document (launcher_embed_file, symbol
# `launcher_config_document`) and the asset table (launcher_embed_assets) it carries.
function(launcher_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CONFIG;ASSETS" "")
  if(NOT arg_CONFIG OR NOT arg_ASSETS OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "launcher_executable(${name} CONFIG <library> ASSETS <library>)")
  endif()
  add_executable(${name} "${CMAKE_SOURCE_DIR}/src/main.cpp" "${CMAKE_SOURCE_DIR}/src/run.cpp")
  target_link_libraries(${name} PRIVATE launcher_shell ${arg_CONFIG} ${arg_ASSETS})
endfunction()

# The executable: <build dir>/launcher.
launcher_executable(launcher CONFIG launcher_config ASSETS launcher_assets)
