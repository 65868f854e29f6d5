# Hardening of every program built here, as Debian builds its packages
# (dpkg-buildflags with hardening=+all): position-independent executables,
# the stack protector and stack clash protection, fortified libc calls,
# read-only relocations and immediate binding, and control-flow protection
# on x86. The launcher parses what a network sends it, so a plain developer
# build gets the same as the package.
#
# Sanitizer and fuzz builds leave it off by default: fortified calls go
# around the sanitizers' own checks of the same functions.
if(BRIMVALE_SANITIZE OR BRIMVALE_TSAN OR BRIMVALE_FUZZ)
  set(brimvale_hardening_default OFF)
else()
  set(brimvale_hardening_default ON)
endif()
option(BRIMVALE_HARDENING "Build with the hardening flags of Debian's packages (PIE, stack protector, fortify, relro, now)"
       ${brimvale_hardening_default})
if(NOT BRIMVALE_HARDENING)
  return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86)$")
  add_compile_options(-fcf-protection)
endif()
# Fortification needs the optimiser, which Debug builds go without (glibc
# warns then); flags from dpkg-buildflags may bring their own level.
if(NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
