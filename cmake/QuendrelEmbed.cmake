# quendrel_embed_files(<target> NAMESPACE <ns> FUNCTION <name> FOLDER <dir> [DEPENDS <files>...])
# makes a static library whose function `<ns>::<name>()` answers the files of
# <dir> as an EmbeddedFiles table, each file stored compressed. The folder is
# read when the library is built; DEPENDS names what must be made first (the
# step that fills a folder made at build time).
function(quendrel_embed_files target)
  cmake_parse_arguments(ARG "" "NAMESPACE;FUNCTION;FOLDER" "DEPENDS" ${ARGN})
  if(ARG_DEPENDS)
    set(inputs "")  # the step that fills the folder stands for its files
  else()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ARG_FOLDER}/*")
  endif()
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND quendrel_embed_files "${output}" "${ARG_NAMESPACE}" "${ARG_FUNCTION}" "${ARG_FOLDER}"
    DEPENDS quendrel_embed_files ${inputs} ${ARG_DEPENDS}
    COMMENT "Embedding ${ARG_FOLDER}"
    VERBATIM)
  add_library(${target} STATIC "${output}")
  target_link_libraries(${target} PUBLIC quendrel_platform_shell)
endfunction()
