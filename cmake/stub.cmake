# The stubs: 32-bit GUI executables with no C runtime, no C++ library, no
# exceptions and no RTTI. They import only from kernel32; everything else
# (user32 and gdi32 for a windowed run, shell32, advapi32) is loaded by name
# once the library search is restricted. runpack-stub.exe stores;
# runpack-inflating-stub.exe is the same sources with the decoder of
# archive/inflate.cpp, for compressed payloads; runpack-launch-stub.exe and
# runpack-launch-inflating-stub.exe are the two that also read a launch record.
enable_language(RC)
# The build for this machine makes the tool that moves the base relocations
# into the read-only section (platform/win32/fold_relocations.cpp).
if(NOT RUNPACK_FOLD_RELOCATIONS)
  message(FATAL_ERROR "the stubs are linked with fold_relocations, which the build for this machine makes: "
                      "configure the top folder without a toolchain file, and it builds this part")
endif()
# Link only what the stub names: no start files, no default libraries.
set(CMAKE_CXX_STANDARD_LIBRARIES "")

function(runpack_add_stub name)
  add_executable(${name} WIN32
    ${STUB_LOGIC_SOURCES}
    ${ARGN}
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/win32/platform_win32.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/win32/entry.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/resources/stub.rc)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Oz -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
     -fno-unwind-tables -fno-stack-protector -fno-stack-check -ffunction-sections
     -fno-threadsafe-statics -fno-ident -mno-stack-arg-probe -fno-tree-loop-distribute-patterns
     -flto -mpreferred-stack-boundary=2 -malign-data=abi -fomit-frame-pointer -Wall -Wextra>)
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
  # user32 and gdi32 are looked up at run time, for a windowed run only: the
  # import table names kernel32 alone.
  target_link_libraries(${name} PRIVATE kernel32 gcc)
  target_link_options(${name} PRIVATE
    -Oz -flto -mpreferred-stack-boundary=2 -malign-data=abi -nostdlib -nostartfiles -s -Wl,--gc-sections
    -Wl,-e,_StubEntry -Wl,--subsystem,windows -Wl,--no-insert-timestamp -Wl,--dynamicbase -Wl,--nxcompat
    -Wl,--no-seh -Wl,--orphan-handling=error -Wl,-T,${CMAKE_CURRENT_SOURCE_DIR}/platform/win32/stub.ld)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/platform/win32/stub.ld
                                                           ${RUNPACK_FOLD_RELOCATIONS})
  # The linker script puts the read-only parts into the section named .rsrc
  # (see there); it becomes the code section, read-only and executable. The
  # time stamp stays 0, as the linker wrote it, so that builds are repeatable.
  # Then the base relocations move to its end, out of a file block of their own.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
            ${CMAKE_OBJCOPY} --rename-section .rsrc=.text,contents,alloc,load,readonly,code $<TARGET_FILE:${name}>
    COMMAND ${RUNPACK_FOLD_RELOCATIONS} $<TARGET_FILE:${name}>
    VERBATIM)
endfunction()

# The resource compiler's dependencies are not scanned: name what it embeds.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/resources/stub.rc PROPERTIES OBJECT_DEPENDS
  "${CMAKE_CURRENT_SOURCE_DIR}/resources/runpack.ico;${CMAKE_CURRENT_SOURCE_DIR}/resources/stub.manifest")

# A distributable carries only what its payload uses: the stubs a build without a
# launch record takes read none (and refuse one, as every stub refuses a setting it
# does not know), and leave out the launch settings, the unpack cache and UTF-8 names.
runpack_add_stub(runpack-stub)
runpack_add_stub(runpack-launch-stub)
target_compile_definitions(runpack-stub PRIVATE RUNPACK_LAUNCH_RECORD=0)

# The same sources with the decoder for compressed payloads.
runpack_add_stub(runpack-inflating-stub ${CMAKE_CURRENT_SOURCE_DIR}/archive/inflate.cpp)
runpack_add_stub(runpack-launch-inflating-stub ${CMAKE_CURRENT_SOURCE_DIR}/archive/inflate.cpp)
target_compile_definitions(runpack-inflating-stub PRIVATE RUNPACK_INFLATE=1 RUNPACK_LAUNCH_RECORD=0)
target_compile_definitions(runpack-launch-inflating-stub PRIVATE RUNPACK_INFLATE=1)
# Its decoding loop is the one place where speed comes before size.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/archive/inflate.cpp
  TARGET_DIRECTORY runpack-inflating-stub runpack-launch-inflating-stub PROPERTIES COMPILE_OPTIONS -O2)
