# Embedded file trees.
#
# norv_embed_tree(<target> <dir> <symbol>)
#   Adds to <target> a generated source that defines
#       const norv::base::EmbeddedTree& <symbol>();
#   (declare it with NORV_EMBEDDED_TREE(<symbol>) from base/filetree.h; <symbol> may be
#   qualified, as norv::norvlib::Library). The tree holds every file below <dir>, byte for
#   byte, under its path relative to <dir>, in byte order of the paths. Files and folders
#   whose names begin with "." are left out (editor and VCS files). Every file is a
#   dependency of the generated source, so an edit rebuilds it; adding or removing a file
#   re-runs CMake (CONFIGURE_DEPENDS). <target> must link norv_base. Call it in the
#   CMakeLists.txt that creates <target>, once per symbol.
set(NORV_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_tree.cmake")

function(norv_embed_tree target dir symbol)
  get_filename_component(root "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${root}")
    message(FATAL_ERROR "norv_embed_tree: ${root} is not a folder")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
  list(FILTER files EXCLUDE REGEX "(^|/)\\.")
  list(SORT files)

  string(MAKE_C_IDENTIFIER "${symbol}" id)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${id}.cc")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/embed_${id}.files")

  # The file list is rewritten only when it changes, so adding a file rebuilds the source.
  string(REPLACE ";" "\n" content "${files}")
  set(old "")
  if(EXISTS "${list_file}")
    file(READ "${list_file}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${list_file}" "${content}")
  endif()

  set(deps "")
  foreach(f IN LISTS files)
    list(APPEND deps "${root}/${f}")
  endforeach()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DROOT=${root}" "-DLIST=${list_file}" "-DOUT=${out}"
            "-DSYMBOL=${symbol}" -P "${NORV_EMBED_SCRIPT}"
    DEPENDS ${deps} "${list_file}" "${NORV_EMBED_SCRIPT}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/hex_literal.cmake"
    COMMENT "Embedding ${root} as ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
