# quendrel_frontend(<stamp variable>): builds the web front end with npm into
# frontend/dist (npm ci only when the lock file changed) and sets the variable
# to a stamp file that is newer than every built file.
function(quendrel_frontend out_stamp)
  set(frontend "${PROJECT_SOURCE_DIR}/frontend")
  find_program(QUENDREL_NPM npm)
  if(NOT QUENDREL_NPM)
    message(FATAL_ERROR "npm was not found: the front end needs Node.js 20 or newer with npm (scripts/setup checks it)")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${frontend}/src/*" "${frontend}/scripts/*")
  set(installed "${frontend}/node_modules/.package-lock.json")
  # The packages live in the source tree, shared by every build folder: a new
  # build folder installs them again only when they are older than the lock
  # file (npm ci writes the installed list last).
  add_custom_command(
    OUTPUT "${installed}"
    COMMAND sh -c "[ \"$1\" -nt package-lock.json ] && [ \"$1\" -nt package.json ] || exec \"$2\" ci --no-audit --no-fund --loglevel=error"
            sh "${installed}" "${QUENDREL_NPM}"
    DEPENDS "${frontend}/package-lock.json" "${frontend}/package.json"
    WORKING_DIRECTORY "${frontend}"
    COMMENT "Installing the front end's packages (npm ci)"
    VERBATIM)
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/frontend.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${QUENDREL_NPM}" run --silent build
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS "${installed}" ${sources} "${frontend}/index.html" "${frontend}/vite.config.ts"
            "${frontend}/tsconfig.json"
    WORKING_DIRECTORY "${frontend}"
    COMMENT "Building the front end (frontend/dist)"
    VERBATIM)
  set(${out_stamp} "${stamp}" PARENT_SCOPE)
endfunction()
