# What the packer is made of, by folder: shared by the build for this machine
# (pack/CMakeLists.txt), the one for Windows (windows.cmake) and the fuzzing.
set(RUNPACK_VERSION ${PROJECT_VERSION})
set(RUNPACK_PACK_DIR ${CMAKE_CURRENT_LIST_DIR})
# The library, but for its host layer: the image, building, reading back.
set(RUNPACK_PACK_PORTABLE_SOURCES
  ${RUNPACK_PACK_DIR}/image/describe_image.cpp
  ${RUNPACK_PACK_DIR}/image/icons.cpp
  ${RUNPACK_PACK_DIR}/image/image_end.cpp
  ${RUNPACK_PACK_DIR}/image/manifest.cpp
  ${RUNPACK_PACK_DIR}/image/pe_image.cpp
  ${RUNPACK_PACK_DIR}/image/resource_tree.cpp
  ${RUNPACK_PACK_DIR}/image/string_table.cpp
  ${RUNPACK_PACK_DIR}/image/stub_resources.cpp
  ${RUNPACK_PACK_DIR}/image/utf16.cpp
  ${RUNPACK_PACK_DIR}/image/version_info.cpp
  ${RUNPACK_PACK_DIR}/build/attributes.cpp
  ${RUNPACK_PACK_DIR}/build/cache_key.cpp
  ${RUNPACK_PACK_DIR}/build/collect.cpp
  ${RUNPACK_PACK_DIR}/build/deflate.cpp
  ${RUNPACK_PACK_DIR}/build/dos_time.cpp
  ${RUNPACK_PACK_DIR}/build/encode_payload.cpp
  ${RUNPACK_PACK_DIR}/build/launch.cpp
  ${RUNPACK_PACK_DIR}/build/names.cpp
  ${RUNPACK_PACK_DIR}/build/output_file.cpp
  ${RUNPACK_PACK_DIR}/build/plan.cpp
  ${RUNPACK_PACK_DIR}/build/run_target.cpp
  ${RUNPACK_PACK_DIR}/build/sha256.cpp
  ${RUNPACK_PACK_DIR}/build/stub.cpp
  ${RUNPACK_PACK_DIR}/build/write.cpp
  ${RUNPACK_PACK_DIR}/build/write_compressed.cpp
  ${RUNPACK_PACK_DIR}/read/examine.cpp
  ${RUNPACK_PACK_DIR}/read/extract.cpp
  ${RUNPACK_PACK_DIR}/read/listing.cpp
  ${RUNPACK_PACK_DIR}/read/read.cpp)
# The host layer of each system, and what the two share.
set(RUNPACK_PACK_HOST_SHARED_SOURCES
  ${RUNPACK_PACK_DIR}/host/interrupts.cpp)
# The two layers have the same rooms; POSIX also reads each copy back through a mapping.
set(RUNPACK_PACK_HOST_ROOMS code_pages console files folders kernel_copy local_time pending_file signals threads)
set(RUNPACK_PACK_POSIX_SOURCES ${RUNPACK_PACK_HOST_SHARED_SOURCES} ${RUNPACK_PACK_DIR}/host/posix/mapped_sum.cpp)
set(RUNPACK_PACK_WINDOWS_SOURCES ${RUNPACK_PACK_HOST_SHARED_SOURCES})
foreach(room ${RUNPACK_PACK_HOST_ROOMS})
  list(APPEND RUNPACK_PACK_POSIX_SOURCES ${RUNPACK_PACK_DIR}/host/posix/${room}.cpp)
  list(APPEND RUNPACK_PACK_WINDOWS_SOURCES ${RUNPACK_PACK_DIR}/host/windows/${room}.cpp)
endforeach()
# The command line over the library, but for main().
set(RUNPACK_CLI_SOURCES
  ${RUNPACK_PACK_DIR}/cli/build_command.cpp
  ${RUNPACK_PACK_DIR}/cli/command_line.cpp
  ${RUNPACK_PACK_DIR}/cli/extract_command.cpp
  ${RUNPACK_PACK_DIR}/cli/list_command.cpp
  ${RUNPACK_PACK_DIR}/cli/progress_bar.cpp
  ${RUNPACK_PACK_DIR}/cli/terminal.cpp
  ${RUNPACK_PACK_DIR}/cli/verify_command.cpp)
set(RUNPACK_CLI_MAIN ${RUNPACK_PACK_DIR}/cli/main.cpp)

# A source file defining FUNCTION() as the bytes of the stub file INPUT, made
# again whenever INPUT changes; its path is appended to the list OUT.
function(runpack_embed_stub out function input)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${function}.cpp)
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${source} -DFUNCTION=${function}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../cmake/embed.cmake
    DEPENDS ${ARGN} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../cmake/embed.cmake
    COMMENT "Embedding the stub ${input} as ${function}"
    VERBATIM)
  set(${out} ${${out}} ${source} PARENT_SCOPE)
endfunction()

# CLI11 and nlohmann-json, header-only, from the Debian packages. The cross
# compiler must not search this machine's /usr/include (its C headers would
# shadow the Windows ones), so each build gets a folder holding just these two.
function(runpack_header_libraries folder)
  file(MAKE_DIRECTORY ${folder})
  foreach(header CLI/CLI.hpp nlohmann/json.hpp)
    get_filename_component(name ${header} DIRECTORY)
    find_path(RUNPACK_HEADERS_${name} ${header} PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH)
    if(NOT RUNPACK_HEADERS_${name})
      message(FATAL_ERROR "${header} not found: run scripts/install-deps.sh (libcli11-dev, nlohmann-json3-dev)")
    endif()
    file(CREATE_LINK ${RUNPACK_HEADERS_${name}}/${name} ${folder}/${name} SYMBOLIC)
  endforeach()
endfunction()
