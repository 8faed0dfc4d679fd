# What the packer is made of, apart from its host layer: shared by the build
# for this machine (pack/CMakeLists.txt) and the one for Windows (windows/).
set(RUNPACK_VERSION 0.1.0)
set(RUNPACK_PACK_PORTABLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/attributes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/build.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deflate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dos_time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/examine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_end.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/payload_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progress_bar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read.cpp)
