# Build configuration: read the development defaults from config/build.env; any of them can be
# overridden on the CMake command line.
file(STRINGS "${PROJECT_SOURCE_DIR}/config/build.env" _kb_env_lines REGEX "^KB_[A-Z_]+=")
foreach(line IN LISTS _kb_env_lines)
  string(REGEX MATCH "^(KB_[A-Z_]+)=(.*)$" _ "${line}")
  set(_name "${CMAKE_MATCH_1}")
  set(_value "${CMAKE_MATCH_2}")
  if(NOT DEFINED ${_name})
    set(${_name} "${_value}" CACHE STRING "Build configuration value ${_name}")
  endif()
endforeach()
