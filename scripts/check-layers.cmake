# Fails when a source file under src/ includes a header of a layer that is not
# beneath its own. A file may include headers of its own folder and of any
# folder with a lower rank; folders of one rank may not include each other.
set(folders
  domain 0
  platform/fs 1
  platform/threads 1
  platform/updates 2
  infrastructure/sqlite 3
  infrastructure/parsing 3
  infrastructure/export 3
  infrastructure/updater 3
  infrastructure/adapter_runtime 4
  application 5
  commands 6
  platform/shell 7
  lib 8)

function(classify path out_folder out_rank)
  set(folder "")
  set(rank 9)  # files at the top of src/ (main.cpp) may include anything
  list(LENGTH folders n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET folders ${i} name)
    list(GET folders ${j} r)
    string(FIND "${path}" "${name}/" pos)
    if(pos EQUAL 0)
      set(folder "${name}")
      set(rank ${r})
    endif()
  endforeach()
  set(${out_folder} "${folder}" PARENT_SCOPE)
  set(${out_rank} ${rank} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cpp")
set(bad "")
list(LENGTH files count)
foreach(f IN LISTS files)
  classify("${f}" own_folder own_rank)
  file(STRINGS "${SOURCE_DIR}/src/${f}" includes REGEX "^#include \"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" inc "${line}")
    if(NOT EXISTS "${SOURCE_DIR}/src/${inc}")
      continue()
    endif()
    classify("${inc}" their_folder their_rank)
    if(their_folder STREQUAL own_folder OR their_rank LESS own_rank)
      continue()
    endif()
    list(APPEND bad "${f} includes ${inc}")
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "Layering violations:\n  ${text}")
endif()
message(STATUS "layering ok: ${count} files")
