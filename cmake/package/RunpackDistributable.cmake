# runpack_add_distributable(<name>
#     OUTPUT <file.exe>
#     RUN <target-or-name> | RUN_SYSTEM <{system}/program.exe>
#     [ARGS <template>] [CWD unpacked|caller] [UNPACK_TO <base>]
#     [FILES <file-or-target>...]
#     [DIRECTORIES <folder>...]
#     [CONSOLE]
#     [COMPRESS] [COMPRESS_LEVEL <1-9>]
#     [ICON <file-or-target>]
#     [VERSION_INFO <key>=<value>...]
#     [ATTRIBUTES <pattern>=<attributes>...]
#     [CODEPAGE <n>]
#     [STUB <file>]
#     [DEPENDS <file-or-target>...]
#     [EXCLUDE_FROM_ALL])
#
# Adds the target <name>, which packs the program and its files into the
# distributable OUTPUT with the installed packer (`runpack build`) whenever
# one of them changes. The target is part of the default build unless
# EXCLUDE_FROM_ALL is given.
#
# RUN names the program to start: a target of this project (an executable,
# which is then packed too, under its file name), or the packed name of a
# file among FILES and DIRECTORIES. FILES are packed under their file names;
# a target among them stands for its file. Each of DIRECTORIES contributes
# everything inside it, named relative to it. Relative paths are taken from
# the current source folder, a relative OUTPUT from the current binary folder
# (with a multi-configuration generator such as Visual Studio's, from its
# folder for the configuration). Generator expressions are allowed in FILES.
#
# RUN_SYSTEM, ARGS, CWD and UNPACK_TO become the packer's --run-system
# (instead of RUN), --args, --cwd and --unpack-to. The packer takes '/' for
# '\' in RUN_SYSTEM and UNPACK_TO ({system}/cscript.exe); a template's
# quotes and backslashes are written as CMake wants them ("\"%D\\a.js\"").
# CONSOLE, COMPRESS, ICON, VERSION_INFO, ATTRIBUTES, CODEPAGE and STUB become
# the packer's --console, --compress, --icon, --version-info, --attributes,
# --codepage and --stub (see `runpack build --help`), COMPRESS_LEVEL <n>
# --compress=<n>; VERSION_INFO and ATTRIBUTES take any number of values. DEPENDS adds what the packing waits for besides the
# files, such as a target that fills one of DIRECTORIES.
#
# The target's property RUNPACK_OUTPUT holds the distributable's full path,
# for example for install(FILES $<TARGET_PROPERTY:<name>,RUNPACK_OUTPUT> ...).
function(runpack_add_distributable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CONSOLE;COMPRESS;EXCLUDE_FROM_ALL" "OUTPUT;RUN;ICON;CODEPAGE;STUB;COMPRESS_LEVEL;RUN_SYSTEM;ARGS;CWD;UNPACK_TO"
                        "FILES;DIRECTORIES;VERSION_INFO;ATTRIBUTES;DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "runpack_add_distributable(${name}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_OUTPUT)
    message(FATAL_ERROR "runpack_add_distributable(${name}): OUTPUT is missing")
  endif()
  if(NOT arg_RUN AND NOT arg_RUN_SYSTEM)
    message(FATAL_ERROR "runpack_add_distributable(${name}): RUN (or RUN_SYSTEM) is missing")
  endif()
  if(arg_RUN AND arg_RUN_SYSTEM)
    message(FATAL_ERROR "runpack_add_distributable(${name}): give RUN or RUN_SYSTEM, not both")
  endif()
  foreach(keyword IN ITEMS ICON CODEPAGE STUB COMPRESS_LEVEL RUN_SYSTEM ARGS CWD UNPACK_TO)
    if(${keyword} IN_LIST arg_KEYWORDS_MISSING_VALUES)
      message(FATAL_ERROR "runpack_add_distributable(${name}): ${keyword} needs a value")
    endif()
  endforeach()
  get_property(packer GLOBAL PROPERTY RUNPACK_EXECUTABLE)
  if(NOT packer)
    message(FATAL_ERROR "runpack_add_distributable(${name}): call find_package(runpack) first")
  endif()

  set(inputs)
  set(depends ${arg_DEPENDS})
  if(arg_RUN_SYSTEM)
    set(run "")
  elseif(TARGET ${arg_RUN})
    _runpack_program_target(${name} ${arg_RUN})
    list(APPEND inputs "$<TARGET_FILE:${arg_RUN}>")
    list(APPEND depends ${arg_RUN})
    set(run "$<TARGET_FILE_NAME:${arg_RUN}>")
  else()
    set(run "${arg_RUN}")
  endif()
  foreach(file IN LISTS arg_FILES)
    _runpack_input(file_path depends "${file}")
    list(APPEND inputs "${file_path}")
  endforeach()
  foreach(folder IN LISTS arg_DIRECTORIES)
    get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND inputs "${folder}")
    # A file added to the folder, or changed, packs again.
    file(GLOB_RECURSE folder_files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${folder}/*")
    list(APPEND depends ${folder_files})
  endforeach()
  if(NOT inputs)
    message(FATAL_ERROR "runpack_add_distributable(${name}): nothing to pack: RUN names no target, "
                        "and there are no FILES or DIRECTORIES")
  endif()

  set(output "${arg_OUTPUT}")
  if(NOT IS_ABSOLUTE "${output}")
    get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
    if(multi_config)
      set(output "${CMAKE_CURRENT_BINARY_DIR}/$<CONFIG>/${output}")
    else()
      set(output "${CMAKE_CURRENT_BINARY_DIR}/${output}")
    endif()
  endif()

  set(options --output "${output}")
  if(arg_RUN_SYSTEM)
    list(APPEND options --run-system "${arg_RUN_SYSTEM}")
  else()
    list(APPEND options --run "${run}")
  endif()
  foreach(keyword IN ITEMS ARGS CWD UNPACK_TO)
    if(DEFINED arg_${keyword})
      string(TOLOWER "${keyword}" option)
      string(REPLACE "_" "-" option "${option}")
      list(APPEND options "--${option}" "${arg_${keyword}}")
    endif()
  endforeach()
  if(arg_CONSOLE)
    list(APPEND options --console)
  endif()
  if(arg_COMPRESS_LEVEL)
    list(APPEND options "--compress=${arg_COMPRESS_LEVEL}")
  elseif(arg_COMPRESS)
    list(APPEND options --compress)
  endif()
  if(arg_ICON)
    _runpack_input(icon depends "${arg_ICON}")
    list(APPEND options --icon "${icon}")
  endif()
  foreach(pair IN LISTS arg_VERSION_INFO)
    list(APPEND options --version-info "${pair}")
  endforeach()
  foreach(rule IN LISTS arg_ATTRIBUTES)
    list(APPEND options --attributes "${rule}")
  endforeach()
  if(arg_CODEPAGE)
    list(APPEND options --codepage "${arg_CODEPAGE}")
  endif()
  if(arg_STUB)
    get_filename_component(stub "${arg_STUB}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND options --stub "${stub}")
    list(APPEND depends "${stub}")
  endif()

  # Make, unlike Ninja, makes no folder for an output.
  get_filename_component(output_folder "${output}" DIRECTORY)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_folder}"
    COMMAND "${packer}" build ${options} ${inputs}
    DEPENDS "${packer}" ${depends}
    COMMENT "Packing the distributable ${arg_OUTPUT}"
    VERBATIM COMMAND_EXPAND_LISTS)
  if(arg_EXCLUDE_FROM_ALL)
    add_custom_target(${name} DEPENDS "${output}")
  else()
    add_custom_target(${name} ALL DEPENDS "${output}")
  endif()
  set_target_properties(${name} PROPERTIES RUNPACK_OUTPUT "${output}")
endfunction()

# The program RUN names must be one that Windows can start.
function(_runpack_program_target name target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "runpack_add_distributable(${name}): RUN ${target} is a target of type ${type}, not a program")
  endif()
endfunction()

# A file to pack or read: a target's file, a generator expression as it is,
# or a path, made absolute from the current source folder; the packing waits
# for it (and for the target), which goes into the list named depends_list.
function(_runpack_input out depends_list item)
  set(waits_for ${${depends_list}})
  if(TARGET ${item})
    set(path "$<TARGET_FILE:${item}>")
    list(APPEND waits_for ${item})
  elseif(item MATCHES "^\\$<")
    set(path "${item}")
  else()
    get_filename_component(path "${item}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  list(APPEND waits_for "${path}")
  set(${out} "${path}" PARENT_SCOPE)
  set(${depends_list} "${waits_for}" PARENT_SCOPE)
endfunction()
