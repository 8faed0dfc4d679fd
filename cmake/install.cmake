# What `cmake --install` puts where, and the Debian package CPack makes of it
# (the cross build for Windows installs bin/runpack.exe, the stub and the CMake
# package alike):
#   bin/runpack                                 the packer, with the stub built in
#   share/runpack/runpack-stub.exe              the stub itself, for `runpack build --stub`
#   share/runpack/runpack-inflating-stub.exe    the one for --compress, likewise
#   share/runpack/runpack-launch-stub.exe       the stubs that read launch settings (--args,
#   share/runpack/runpack-launch-inflating-stub.exe   --cache, UTF-8 names and the rest), likewise
#   share/runpack/cmake/                        the CMake package: find_package(runpack)
#   share/man/man1/runpack*.1.gz                the man pages, made from the help texts
#   share/bash-completion/completions/runpack   the bash completion, made from them too
#   share/doc/runpack/copyright                 the licences, in Debian's machine-readable format
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# `cmake --install` and cpack install what is built and build nothing, so that
# packaging in a test run leaves the tree the other tests read alone.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The folders it makes are the user's to write, whatever the umask of the
# one who installs or packages: under umask 000 anyone could otherwise
# replace the stub or the CMake package that other users' builds take. CPack
# takes the same for the folders of the package (CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS runpack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  # The cross build installs runpack.exe in the same layout, for Windows
  # machines (Visual Studio projects use the same CMake package).
  # As a file, which --strip leaves as it is: its bytes are the ones packed.
  install(FILES $<TARGET_FILE:runpack-stub> $<TARGET_FILE:runpack-inflating-stub>
                $<TARGET_FILE:runpack-launch-stub> $<TARGET_FILE:runpack-launch-inflating-stub>
          DESTINATION ${CMAKE_INSTALL_DATADIR}/runpack)
else()
  install(FILES ${RUNPACK_STUB_EXE} ${RUNPACK_INFLATING_STUB_EXE} ${RUNPACK_LAUNCH_STUB_EXE}
                ${RUNPACK_LAUNCH_INFLATING_STUB_EXE} DESTINATION ${CMAKE_INSTALL_DATADIR}/runpack)
  install(DIRECTORY ${RUNPACK_HELP_DOCS_DIR}/man1 DESTINATION ${CMAKE_INSTALL_MANDIR})
  install(FILES ${RUNPACK_HELP_DOCS_DIR}/completions/runpack
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  # The copyright file in Debian's machine-readable format, whose Zlib
  # licence is the text of LICENSE (indented, blank lines as " .").
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  string(REGEX REPLACE "^[^\n]*\n\n" "" license "${license}")
  string(REGEX REPLACE "\n+$" "" license "${license}")
  string(REPLACE "\n\n" "\n.\n" license "${license}")
  string(REPLACE "\n" "\n " RUNPACK_LICENSE_TEXT " ${license}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/copyright.in ${CMAKE_BINARY_DIR}/package/copyright @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(RUNPACK_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
set(RUNPACK_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/runpack/cmake)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/package/runpackConfig.cmake.in
  ${RUNPACK_PACKAGE_DIR}/runpackConfig.cmake
  INSTALL_DESTINATION ${RUNPACK_CMAKE_INSTALL_DIR}
  PATH_VARS CMAKE_INSTALL_BINDIR CMAKE_INSTALL_DATADIR)
# The packer runs on the build machine whatever the project builds for: a
# 32-bit mingw build may use the 64-bit packer.
write_basic_package_version_file(${RUNPACK_PACKAGE_DIR}/runpackConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${RUNPACK_PACKAGE_DIR}/runpackConfig.cmake ${RUNPACK_PACKAGE_DIR}/runpackConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/package/RunpackDistributable.cmake
        DESTINATION ${RUNPACK_CMAKE_INSTALL_DIR})

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  return()
endif()
set(RUNPACK_PACKAGE_CONTACT "runpack maintainers <runpack@invalid>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME runpack)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${RUNPACK_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pack a Windows program and its files into one self-extracting .exe")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "runpack builds, lists, verifies and extracts self-extracting Windows executables on Linux: "
  "a tiny 32-bit Windows stub that unpacks the files appended to it into a temporary folder, runs "
  "the marked program with its own arguments, passes its exit code on and deletes what it unpacked. "
  "With the stub, man pages, a bash completion and a CMake package with runpack_add_distributable().")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The packer's own libraries, as dpkg-shlibdeps finds them; the stub it
# carries is data here, so neither Wine nor mingw is needed to use it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS osslsigncode)
set(CPACK_STRIP_FILES ON)
include(CPack)
