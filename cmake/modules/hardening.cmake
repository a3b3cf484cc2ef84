# The hardening a Debian package gets from dpkg-buildflags (with hardening=+all), for every
# target and every build type: the executable parses ZIP archives and JSON from the network.
# Included before the first target is defined, so that every target gets these flags.
#
#   stack protector, stack-clash and control-flow protection   compile options below
#   _FORTIFY_SOURCE=2                                           needs optimisation (see below)
#   full RELRO with immediate binding (-z relro -z now)         link options
#   position-independent executables                            CMAKE_POSITION_INDEPENDENT_CODE
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(LANGUAGES C CXX)

foreach(flag IN ITEMS -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "LAUNCHER_HAS${flag}" has_flag)
  check_cxx_compiler_flag("${flag}" ${has_flag})
  if(${has_flag})
    add_compile_options("${flag}")
  endif()
endforeach()
# Debian builds make format-security an error; here it stays a warning like every other, so
# that LAUNCHER_WERROR alone decides whether warnings stop a build.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-Wformat$<SEMICOLON>-Wformat-security>)
add_link_options(LINKER:-z,relro LINKER:-z,now)

# _FORTIFY_SOURCE checks buffer sizes only in optimised code, and glibc warns when it is
# defined without optimisation: a Debug build is therefore compiled with -Og, which keeps it
# debuggable. Sanitizer and fuzzing builds go without it: their address checks cover the same
# calls more precisely, and the fortified variants would hide calls from them. A level given
# in the packager's flags is kept.
if(NOT LAUNCHER_SANITIZE AND NOT LAUNCHER_FUZZ
   AND NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  add_compile_options($<$<CONFIG:Debug>:-Og>)
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()
