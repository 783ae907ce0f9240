# Fails when a folder of src/orv includes from a folder on a higher floor (or
# from a folder on no floor), so that the dependencies between folders stay a
# ladder: no upward include, no two folders including each other.
#
#   cmake -DSOURCE_DIR=<repo>/src -P check_include_floors.cmake
#
# Floors, lowest first. A folder may include from its own floor and from any
# floor below it. A new folder takes its place in this list.
set(FLOORS common loss logging run_database grid_tensor binned stage_predictor forest interpret)

get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
file(GLOB_RECURSE files "${SOURCE_DIR}/orv/*.hpp" "${SOURCE_DIR}/orv/*.cpp")
set(problems "")
foreach(file IN LISTS files)
  file(RELATIVE_PATH rel "${SOURCE_DIR}/orv" "${file}")
  string(REGEX MATCH "^[^/]+" folder "${rel}")
  list(FIND FLOORS "${folder}" own)
  if(own EQUAL -1 OR rel STREQUAL folder)
    string(APPEND problems "\n  orv/${rel}: folder '${folder}' is on no floor")
    continue()
  endif()
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"orv/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"orv/([^/\"]+).*" "\\1" target "${line}")
    list(FIND FLOORS "${target}" floor)
    if(floor EQUAL -1 OR floor GREATER own)
      string(STRIP "${line}" line)
      string(APPEND problems "\n  orv/${rel} (${folder}) includes from ${target}: ${line}")
    endif()
  endforeach()
endforeach()

if(problems)
  list(JOIN FLOORS " < " ladder)
  message(FATAL_ERROR "Includes against the floors ${ladder}:${problems}")
endif()
list(LENGTH files n)
message(STATUS "${n} files of src/orv include only from their own floor or below")
