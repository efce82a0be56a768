# Run by cpack on the staged package before it packs it (CPACK_PRE_BUILD_SCRIPTS):
# adds to the Depends field the packages whose libraries the staged ELF files
# link, as dpkg-shlibdeps finds them. CPack's own switch for this would also
# add ldconfig scripts (see CMakeLists.txt).
set(stage "${CPACK_TEMPORARY_DIRECTORY}")
file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE "${stage}" "${stage}/*")
set(elf_files)
foreach(f IN LISTS staged)
  if(NOT IS_SYMLINK "${stage}/${f}")
    file(READ "${stage}/${f}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      list(APPEND elf_files "${f}")
    endif()
  endif()
endforeach()
if(NOT elf_files)
  message(FATAL_ERROR "shlibdeps: no ELF file staged in ${stage}")
endif()

# dpkg-shlibdeps runs in a source tree: it wants debian/control, which stays
# out of the package.
file(MAKE_DIRECTORY "${stage}/debian")
file(WRITE "${stage}/debian/control" "")
execute_process(COMMAND dpkg-shlibdeps -O ${elf_files}
  WORKING_DIRECTORY "${stage}"
  OUTPUT_VARIABLE found ERROR_VARIABLE problems RESULT_VARIABLE status)
file(REMOVE_RECURSE "${stage}/debian")
if(NOT status EQUAL 0 OR NOT found MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "shlibdeps: dpkg-shlibdeps ${elf_files} failed (${status}):\n${problems}")
endif()
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, ${CMAKE_MATCH_1}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
