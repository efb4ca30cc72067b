# quendrel_embed_files(<target> NAMESPACE <ns> FUNCTION <name> FOLDER <dir>)
# makes a static library whose function `<ns>::<name>()` answers the files of
# <dir> as an EmbeddedFiles table, each file stored compressed.
function(quendrel_embed_files target)
  cmake_parse_arguments(ARG "" "NAMESPACE;FUNCTION;FOLDER" "" ${ARGN})
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ARG_FOLDER}/*")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND quendrel_embed_files "${output}" "${ARG_NAMESPACE}" "${ARG_FUNCTION}" "${ARG_FOLDER}"
    DEPENDS quendrel_embed_files ${inputs}
    COMMENT "Embedding ${ARG_FOLDER}"
    VERBATIM)
  add_library(${target} STATIC "${output}")
  target_link_libraries(${target} PUBLIC quendrel_platform_shell)
endfunction()
