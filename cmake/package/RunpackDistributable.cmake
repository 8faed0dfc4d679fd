# runpack_add_distributable(<name>
#     OUTPUT <file.exe>
#     RUN <target-or-name> | RUN_SYSTEM <{system}/program.exe>
#     [ARGS <template>] [CWD unpacked|caller] [UNPACK_TO <base>]
#     [WINDOW_TEXT <line1>|<line2>] [NO_WINDOW]
#     [FILES <file-or-target>[=<dest>]...]
#     [DIRECTORIES <folder>[=<dest>]...]
#     [CONSOLE]
#     [COMPRESS] [COMPRESS_LEVEL <1-9>]
#     [ICON <file-or-target>]
#     [VERSION_INFO <key>=<value>...]
#     [MANIFEST <file-or-target>] [REQUIRE_ADMIN]
#     [CREDIT <text>]
#     [STUB_RESOURCES]
#     [ATTRIBUTES <pattern>=<attributes>...]
#     [EXCLUDE <pattern>...]
#     [CODEPAGE <n>]
#     [TIME_ZONE utc|local]
#     [STUB <file>]
#     [EXTRA_ARGS <packer-option>...]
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
# everything inside it, named relative to it. An item <source>=<dest> packs
# its file or folder under the stored path <dest> instead, as `runpack build`
# does with such an input: `assets=data/` puts the folder's contents under
# data\, `notes.txt=doc/` stores doc\notes.txt and `notes.txt=doc/read.txt`
# doc\read.txt. An item that is a target or an existing file or folder is
# taken whole, even with an '=' in its name; any other is split at the last
# '=' that leaves a target, a generator expression or an existing path
# before it, or else at its last '='. Relative paths are taken from the
# current source folder, a relative OUTPUT from the current binary folder
# (with a multi-configuration generator such as Visual Studio's, from its
# folder for the configuration). Generator expressions are allowed in FILES,
# and FILES, DIRECTORIES and DEPENDS are lists: a ';' in an item separates
# two.
#
# RUN_SYSTEM, ARGS, CWD, UNPACK_TO, WINDOW_TEXT and NO_WINDOW become the
# packer's --run-system (instead of RUN), --args, --cwd, --unpack-to,
# --window-text and --no-window. The packer takes '/' for
# '\' in RUN_SYSTEM and UNPACK_TO ({system}/cscript.exe); a template's
# quotes and backslashes are written as CMake wants them ("\"%D\\a.js\"").
# CONSOLE, COMPRESS, ICON, VERSION_INFO, MANIFEST, REQUIRE_ADMIN, CREDIT,
# STUB_RESOURCES, ATTRIBUTES, EXCLUDE, CODEPAGE, TIME_ZONE and STUB become the
# packer's --console, --compress, --icon, --version-info, --manifest,
# --require-admin, --credit, --stub-resources, --attributes, --exclude,
# --codepage, --time-zone and --stub (see `runpack build --help`),
# COMPRESS_LEVEL <n> --compress=<n>; VERSION_INFO, ATTRIBUTES and EXCLUDE take
# any number of values. EXTRA_ARGS are passed to the packer as they are,
# after the options above. DEPENDS adds what the packing waits for besides
# the files, such as a target that fills one of DIRECTORIES.
#
# Every value reaches the packer as one argument, ';' and all. A value that
# CMake's lists cannot carry whole (an empty one, one that ends with a
# backslash, or one whose square brackets do not pair up) and a path with a
# ';' (OUTPUT, ICON, MANIFEST, STUB) stop the configuration, naming the
# keyword.
#
# The target's property RUNPACK_OUTPUT holds the distributable's full path,
# for example for install(FILES $<TARGET_PROPERTY:<name>,RUNPACK_OUTPUT> ...).
function(runpack_add_distributable name)
  set(flags CONSOLE COMPRESS REQUIRE_ADMIN STUB_RESOURCES EXCLUDE_FROM_ALL NO_WINDOW)
  set(single OUTPUT RUN ICON MANIFEST CREDIT CODEPAGE TIME_ZONE STUB COMPRESS_LEVEL RUN_SYSTEM ARGS CWD UNPACK_TO
             WINDOW_TEXT)
  set(multiple FILES DIRECTORIES VERSION_INFO ATTRIBUTES EXCLUDE EXTRA_ARGS DEPENDS)
  if(ARGC GREATER 1)
    set(keyword "")
    math(EXPR last "${ARGC} - 1")
    foreach(i RANGE 1 ${last})
      _runpack_check_value(${name} keyword "${ARGV${i}}" "${flags};${single};${multiple}")
    endforeach()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "${flags}" "${single}" "${multiple}")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "runpack_add_distributable(${name}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if("${arg_OUTPUT}" STREQUAL "")
    message(FATAL_ERROR "runpack_add_distributable(${name}): OUTPUT is missing")
  endif()
  if("${arg_RUN}${arg_RUN_SYSTEM}" STREQUAL "")
    message(FATAL_ERROR "runpack_add_distributable(${name}): RUN (or RUN_SYSTEM) is missing")
  endif()
  if(NOT "${arg_RUN}" STREQUAL "" AND NOT "${arg_RUN_SYSTEM}" STREQUAL "")
    message(FATAL_ERROR "runpack_add_distributable(${name}): give RUN or RUN_SYSTEM, not both")
  endif()
  foreach(keyword IN LISTS single)
    if(keyword IN_LIST arg_KEYWORDS_MISSING_VALUES)
      message(FATAL_ERROR "runpack_add_distributable(${name}): ${keyword} needs a value")
    endif()
  endforeach()
  foreach(keyword IN ITEMS OUTPUT ICON MANIFEST STUB)
    if("${arg_${keyword}}" MATCHES ";")
      message(FATAL_ERROR "runpack_add_distributable(${name}): ${keyword} \"${arg_${keyword}}\": a path with a ';' "
                          "cannot be passed (CMake and the build tools take it for a separator)")
    endif()
  endforeach()
  get_property(packer GLOBAL PROPERTY RUNPACK_EXECUTABLE)
  if(NOT packer)
    message(FATAL_ERROR "runpack_add_distributable(${name}): call find_package(runpack) first")
  endif()

  # Each list of items as a list again: a ';' in a quoted item separates two.
  foreach(keyword IN ITEMS FILES DIRECTORIES DEPENDS)
    set(items)
    foreach(item IN LISTS arg_${keyword})
      list(APPEND items ${item})
    endforeach()
    set(arg_${keyword} ${items})
  endforeach()

  set(inputs)
  set(depends ${arg_DEPENDS})
  if(NOT "${arg_RUN_SYSTEM}" STREQUAL "")
    set(run "")
  elseif(TARGET "${arg_RUN}")
    _runpack_program_target(${name} "${arg_RUN}")
    _runpack_pass(inputs "$<TARGET_FILE:${arg_RUN}>")
    list(APPEND depends "${arg_RUN}")
    set(run "$<TARGET_FILE_NAME:${arg_RUN}>")
  else()
    set(run "${arg_RUN}")
  endif()
  foreach(keyword IN ITEMS FILES DIRECTORIES)
    foreach(item IN LISTS arg_${keyword})
      _runpack_source_and_dest(${name} ${keyword} "${item}" source dest)
      if(keyword STREQUAL "FILES")
        _runpack_input(path depends "${source}")
      else()
        get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        # A file added to the folder, or changed, packs again. The glob's
        # list splits a name with a ';' into pieces, which are no files:
        # such a file is packed, but is no dependency.
        file(GLOB_RECURSE folder_files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${path}/*")
        foreach(file IN LISTS folder_files)
          if(IS_ABSOLUTE "${file}" AND EXISTS "${file}")
            list(APPEND depends "${file}")
          endif()
        endforeach()
      endif()
      if(DEFINED dest)
        string(APPEND path "=${dest}")
      endif()
      _runpack_pass(inputs "${path}")
    endforeach()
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

  set(options)
  _runpack_pass(options --output "${output}")
  if(NOT "${arg_RUN_SYSTEM}" STREQUAL "")
    _runpack_pass(options --run-system "${arg_RUN_SYSTEM}")
  else()
    _runpack_pass(options --run "${run}")
  endif()
  foreach(keyword IN ITEMS ARGS CWD UNPACK_TO WINDOW_TEXT)
    if(NOT "${arg_${keyword}}" STREQUAL "")
      string(TOLOWER "${keyword}" option)
      string(REPLACE "_" "-" option "${option}")
      _runpack_pass(options "--${option}" "${arg_${keyword}}")
    endif()
  endforeach()
  if(arg_NO_WINDOW)
    _runpack_pass(options --no-window)
  endif()
  if(arg_CONSOLE)
    _runpack_pass(options --console)
  endif()
  if(NOT "${arg_COMPRESS_LEVEL}" STREQUAL "")
    _runpack_pass(options "--compress=${arg_COMPRESS_LEVEL}")
  elseif(arg_COMPRESS)
    _runpack_pass(options --compress)
  endif()
  if(NOT "${arg_ICON}" STREQUAL "")
    _runpack_input(icon depends "${arg_ICON}")
    _runpack_pass(options --icon "${icon}")
  endif()
  foreach(pair IN LISTS arg_VERSION_INFO)
    _runpack_pass(options --version-info "${pair}")
  endforeach()
  if(NOT "${arg_MANIFEST}" STREQUAL "")
    _runpack_input(manifest depends "${arg_MANIFEST}")
    _runpack_pass(options --manifest "${manifest}")
  endif()
  if(arg_REQUIRE_ADMIN)
    _runpack_pass(options --require-admin)
  endif()
  if(NOT "${arg_CREDIT}" STREQUAL "")
    _runpack_pass(options --credit "${arg_CREDIT}")
  endif()
  if(arg_STUB_RESOURCES)
    _runpack_pass(options --stub-resources)
  endif()
  foreach(rule IN LISTS arg_ATTRIBUTES)
    _runpack_pass(options --attributes "${rule}")
  endforeach()
  foreach(pattern IN LISTS arg_EXCLUDE)
    _runpack_pass(options --exclude "${pattern}")
  endforeach()
  if(NOT "${arg_CODEPAGE}" STREQUAL "")
    _runpack_pass(options --codepage "${arg_CODEPAGE}")
  endif()
  if(NOT "${arg_TIME_ZONE}" STREQUAL "")
    _runpack_pass(options --time-zone "${arg_TIME_ZONE}")
  endif()
  if(NOT "${arg_STUB}" STREQUAL "")
    get_filename_component(stub "${arg_STUB}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    _runpack_pass(options --stub "${stub}")
    list(APPEND depends "${stub}")
  endif()
  foreach(extra IN LISTS arg_EXTRA_ARGS)
    _runpack_pass(options "${extra}")
  endforeach()

  # Make, unlike Ninja, makes no folder for an output.
  get_filename_component(output_folder "${output}" DIRECTORY)
  # "--": an input is never taken for an option.
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_folder}"
    COMMAND "${packer}" build ${options} -- ${inputs}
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

# CMake's lists cannot carry every value: cmake_parse_arguments and the
# custom command would drop an empty one, join one that ends with a backslash
# to the next, and join everything from an unpaired square bracket on. So
# each argument of the call is looked at as it was written, before anything
# is parsed; keyword_var holds the keyword it comes after.
function(_runpack_check_value name keyword_var value keywords)
  if(value IN_LIST keywords)
    set(${keyword_var} "${value}" PARENT_SCOPE)
    return()
  endif()
  set(keyword "${${keyword_var}}")
  if(keyword STREQUAL "")
    return()  # told as an unknown argument
  endif()
  set(problem "")
  if(value STREQUAL "")
    set(problem "an empty value cannot be passed")
  elseif(value MATCHES "\\\\$")
    string(CONCAT problem "a value that ends with a backslash cannot be passed whole through CMake's lists "
                          "(end a folder with '/' instead)")
  else()
    # Take away the innermost pairs until none is left: any bracket that
    # remains has no partner.
    set(rest "${value}")
    set(before "")
    while(NOT rest STREQUAL before)
      set(before "${rest}")
      string(REGEX REPLACE "\\[[^][]*\\]" "" rest "${rest}")
    endwhile()
    if(rest MATCHES "[][]")
      set(problem "a value whose square brackets do not pair up cannot be passed whole through CMake's lists")
    endif()
  endif()
  if(NOT problem STREQUAL "")
    message(FATAL_ERROR "runpack_add_distributable(${name}): ${keyword} \"${value}\": ${problem}")
  endif()
endfunction()

# Appends each value to the list named list_name so that it reaches the
# packer as one argument: the custom command splits its arguments at ';'
# twice (as it is called, and for COMMAND_EXPAND_LISTS), so each ';' of a
# value is escaped for both.
function(_runpack_pass list_name)
  set(values "${${list_name}}")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE 1 ${last})
    string(REPLACE ";" "\\\\;" value "${ARGV${i}}")
    list(APPEND values "${value}")
  endforeach()
  set(${list_name} "${values}" PARENT_SCOPE)
endfunction()

# The program RUN names must be one that Windows can start.
function(_runpack_program_target name target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "runpack_add_distributable(${name}): RUN ${target} is a target of type ${type}, not a program")
  endif()
endfunction()

# Whether text names a source by itself: a target, a generator expression,
# or a path that exists (relative ones from the current source folder).
function(_runpack_is_source out text)
  get_filename_component(path "${text}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(TARGET "${text}" OR text MATCHES "^\\$<.*>$" OR EXISTS "${path}")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# An item of FILES or DIRECTORIES as its source and, for <source>=<dest>,
# its dest (left undefined without one).
function(_runpack_source_and_dest name keyword item source_out dest_out)
  set(${source_out} "${item}" PARENT_SCOPE)
  unset(${dest_out} PARENT_SCOPE)
  _runpack_is_source(whole "${item}")
  string(FIND "${item}" "=" at REVERSE)
  if(whole OR at LESS 1)
    return()
  endif()
  set(split ${at})
  while(at GREATER 0)
    string(SUBSTRING "${item}" 0 ${at} source)
    _runpack_is_source(found "${source}")
    if(found)
      set(split ${at})
      break()
    endif()
    string(FIND "${source}" "=" at REVERSE)
  endwhile()
  string(SUBSTRING "${item}" 0 ${split} source)
  math(EXPR after "${split} + 1")
  string(SUBSTRING "${item}" ${after} -1 dest)
  if(dest STREQUAL "")
    message(FATAL_ERROR "runpack_add_distributable(${name}): ${keyword} \"${item}\": no stored path after '='")
  endif()
  set(${source_out} "${source}" PARENT_SCOPE)
  set(${dest_out} "${dest}" PARENT_SCOPE)
endfunction()

# A file to pack or read: a target's file, a generator expression as it is,
# or a path, made absolute from the current source folder; the packing waits
# for it (and for the target), which goes into the list named depends_list.
function(_runpack_input out depends_list item)
  set(waits_for ${${depends_list}})
  if(TARGET "${item}")
    set(path "$<TARGET_FILE:${item}>")
    list(APPEND waits_for "${item}")
  elseif(item MATCHES "^\\$<")
    set(path "${item}")
  else()
    get_filename_component(path "${item}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  list(APPEND waits_for "${path}")
  set(${out} "${path}" PARENT_SCOPE)
  set(${depends_list} "${waits_for}" PARENT_SCOPE)
endfunction()
