# The distribution's hardening for every target: the flags dpkg-buildflags
# gives with hardening=+all (on Debian 12: stack protector, format checks,
# fortified libc calls, read-only relocations bound at start; newer dpkg adds
# stack clash and control-flow protection), and position-independent
# executables, which the compiler may or may not make by default. Left out of sanitizer and fuzzing
# builds, which instrument the code their own way (fortified calls would hide
# accesses from ASan).
if(QF_SANITIZE OR QF_FUZZ)
  return()
endif()

find_program(QF_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT QF_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags (Debian package dpkg-dev) gives the hardening flags: scripts/setup.sh run installs it")
endif()

# qf_hardening_flags(<var> <CFLAGS|CXXFLAGS|CPPFLAGS|LDFLAGS>): that set as a
# list, without what the build type chooses itself (optimisation, debug
# information) and without the build tree's path maps.
function(qf_hardening_flags var which)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${QF_DPKG_BUILDFLAGS} --get ${which}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${which} failed (${status})")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^(-O.*|-g.*|-f(file|debug|macro)-prefix-map=.*)$")
  # Fortification needs optimisation; without it glibc warns in every file.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    list(FILTER flags EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
  endif()
  set(${var} "${flags}" PARENT_SCOPE)
endfunction()

qf_hardening_flags(qf_cflags CFLAGS)
qf_hardening_flags(qf_cxxflags CXXFLAGS)
qf_hardening_flags(qf_cppflags CPPFLAGS)
qf_hardening_flags(qf_ldflags LDFLAGS)
add_compile_options("$<$<COMPILE_LANGUAGE:C>:${qf_cflags}>" "$<$<COMPILE_LANGUAGE:CXX>:${qf_cxxflags}>" ${qf_cppflags})
add_link_options(${qf_ldflags})

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
string(JOIN " " shown ${qf_cppflags} ${qf_cxxflags} ${qf_ldflags})
message(STATUS "Hardening: ${shown}, PIE")
