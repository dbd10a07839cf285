# Run by CPack after it built the packages (CPACK_POST_BUILD_SCRIPTS). Mends
# what CMake 3.25's Debian generator gets wrong for us:
# - the dbgsym package's md5sums names its files by absolute build paths;
# - the dbgsym package has no copyright or changelog (Debian's own dbgsym
#   packages point usr/share/doc/PACKAGE-dbgsym at the main package's), and
#   its debug files are marked executable;
# - a shared object below /usr/lib makes it call ldconfig from postinst and
#   postrm, but our language modules are loaded by path from a private
#   folder, never through the linker's cache.
# Each package is unpacked raw, mended and built again with dpkg-deb.
cmake_minimum_required(VERSION 3.25)
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.d?deb$")
    continue()
  endif()
  set(root ${package}.repair)
  file(REMOVE_RECURSE ${root})
  execute_process(COMMAND ${DPKG_DEB} --raw-extract ${package} ${root} COMMAND_ERROR_IS_FATAL ANY)

  foreach(script postinst postrm)
    if(EXISTS ${root}/DEBIAN/${script})
      # CPack's own script: a shebang, set -e, and ldconfig inside an if.
      file(READ ${root}/DEBIAN/${script} text)
      string(REGEX REPLACE "#![^\n]*|set -e|if \\[ [^\n]* \\]; then|ldconfig|fi|[ \t\n]" ""
             rest "${text}")
      if(rest STREQUAL "")
        file(REMOVE ${root}/DEBIAN/${script})
      endif()
    endif()
  endforeach()

  execute_process(COMMAND ${DPKG_DEB} --field ${package} Package
                  OUTPUT_VARIABLE name OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(name MATCHES "^(.*)-dbgsym$")
    # Debug files are data, not programs.
    file(GLOB_RECURSE debug_files ${root}/usr/lib/debug/*.debug)
    if(debug_files)
      file(CHMOD ${debug_files} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    file(MAKE_DIRECTORY ${root}/usr/share/doc)
    file(CREATE_LINK ${CMAKE_MATCH_1} ${root}/usr/share/doc/${name} SYMBOLIC)
  endif()

  set(sums "")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
  list(FILTER files EXCLUDE REGEX "^DEBIAN/")
  list(SORT files)
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK ${root}/${file})
      file(MD5 ${root}/${file} sum)
      string(APPEND sums "${sum}  ${file}\n")
    endif()
  endforeach()
  file(WRITE ${root}/DEBIAN/md5sums "${sums}")

  file(REMOVE ${package})
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz --build ${root} ${package}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${root})
endforeach()
