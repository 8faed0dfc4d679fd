# runpack-stub.exe: a 32-bit GUI executable with no C runtime, no C++ library,
# no exceptions and no RTTI. It imports only from kernel32, user32, gdi32 and shell32.
enable_language(RC)
add_executable(runpack-stub WIN32
  ${STUB_LOGIC_SOURCES}
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/win32/platform_win32.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/win32/entry.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/resources/stub.rc)
target_include_directories(runpack-stub PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(runpack-stub PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:-Os -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
   -fno-unwind-tables -fno-stack-protector -fno-stack-check -ffunction-sections
   -fno-threadsafe-statics -fno-ident -mno-stack-arg-probe -fno-tree-loop-distribute-patterns
   -flto -mpreferred-stack-boundary=2 -fomit-frame-pointer -Wall -Wextra>)
set_target_properties(runpack-stub PROPERTIES LINKER_LANGUAGE CXX)
# Link only what the stub names: no start files, no default libraries.
set(CMAKE_CXX_STANDARD_LIBRARIES "")
target_link_options(runpack-stub PRIVATE
  -Os -flto -mpreferred-stack-boundary=2 -nostdlib -nostartfiles -s -Wl,--gc-sections -Wl,-e,_StubEntry
  -Wl,--subsystem,windows -Wl,--no-insert-timestamp -Wl,--dynamicbase -Wl,--nxcompat
  -Wl,--no-seh)
target_link_libraries(runpack-stub PRIVATE kernel32 user32 gdi32 shell32 gcc)
