# runpack.exe: the packer for Windows, from the same sources as the one for
# this machine but for the host layer, carrying the same stub bytes. Linked
# statically, C++ library included, so that it runs from a bare folder.
# Included by pack/CMakeLists.txt in the cross build.

# The stub's link emptied the default libraries for the whole tree; this
# program names what it needs instead.
set(CMAKE_CXX_STANDARD_LIBRARIES "")

set(RUNPACK_WINDOWS_EMBEDDED_STUB_SOURCES)
runpack_embed_stub(RUNPACK_WINDOWS_EMBEDDED_STUB_SOURCES EmbeddedStub
                   $<TARGET_FILE:runpack-stub> runpack-stub)
runpack_embed_stub(RUNPACK_WINDOWS_EMBEDDED_STUB_SOURCES EmbeddedInflatingStub
                   $<TARGET_FILE:runpack-inflating-stub> runpack-inflating-stub)
runpack_embed_stub(RUNPACK_WINDOWS_EMBEDDED_STUB_SOURCES EmbeddedLaunchStub
                   $<TARGET_FILE:runpack-launch-stub> runpack-launch-stub)
runpack_embed_stub(RUNPACK_WINDOWS_EMBEDDED_STUB_SOURCES EmbeddedLaunchInflatingStub
                   $<TARGET_FILE:runpack-launch-inflating-stub> runpack-launch-inflating-stub)

add_executable(runpack
  ${RUNPACK_PACK_PORTABLE_SOURCES}
  ${RUNPACK_PACK_WINDOWS_SOURCES}
  ${RUNPACK_CLI_SOURCES}
  ${RUNPACK_CLI_MAIN}
  ${RUNPACK_WINDOWS_EMBEDDED_STUB_SOURCES})
target_include_directories(runpack PRIVATE ${RUNPACK_ROOT})
target_include_directories(runpack SYSTEM PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/header_libraries)
target_compile_features(runpack PRIVATE cxx_std_20)
target_compile_definitions(runpack PRIVATE
  RUNPACK_VERSION="${RUNPACK_VERSION}" UNICODE _UNICODE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601
  __USE_MINGW_ANSI_STDIO=1)
# The checksum loop runs at disk speed only when optimised, whatever the
# build type of the stub around it.
target_compile_options(runpack PRIVATE -O2 -Wall -Wextra)
target_link_options(runpack PRIVATE -static -static-libgcc -static-libstdc++ -s -Wl,--no-insert-timestamp)
# zlib 1.2.13 as Debian builds it for mingw (a static library), the same
# release as the Linux packer's, so that runpack.exe deflates to the same bytes.
find_library(RUNPACK_MINGW_ZLIB NAMES libz.a REQUIRED)
target_link_libraries(runpack PRIVATE ${RUNPACK_MINGW_ZLIB} shell32 ntdll kernel32)
