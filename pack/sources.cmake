# What the packer is made of, apart from its host layer: shared by the build
# for this machine (pack/CMakeLists.txt) and the one for Windows (windows/).
set(RUNPACK_VERSION ${PROJECT_VERSION})
set(RUNPACK_PACK_PORTABLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/attributes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/build.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cache_key.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deflate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dos_time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/examine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_end.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/payload_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pe_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progress_bar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sha256.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stub_resources.cpp)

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
