# A folder joins the build on purpose and never drops out quietly: every folder listed or found by the
# two functions below must have a CMakeLists.txt, and kb_check_every_cmake_file_is_built() fails the
# configuration when a CMakeLists.txt in the tree is not part of the build.

# Adds each listed folder (paths relative to the project).
function(kb_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS "${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      message(FATAL_ERROR "${dir} is listed in the top-level CMakeLists.txt but has no CMakeLists.txt")
    endif()
    add_subdirectory("${PROJECT_SOURCE_DIR}/${dir}")
  endforeach()
endfunction()

# Adds every direct sub-folder of the current folder; each must have a CMakeLists.txt.
function(kb_add_child_directories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(NOT IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}")
      continue()
    endif()
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      file(GLOB_RECURSE contents "${CMAKE_CURRENT_SOURCE_DIR}/${child}/*")
      if(contents)
        file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/${child}")
        message(FATAL_ERROR "${folder} has no CMakeLists.txt; every folder here is added to the build")
      endif()
      continue()
    endif()
    add_subdirectory("${child}")
  endforeach()
endfunction()

# Names a folder (relative to the current one) whose CMakeLists.txt is a project of its own, built as
# an ExternalProject (a cross build), so that the check below counts it as used.
function(kb_separate_project dir)
  set_property(GLOBAL APPEND PROPERTY KB_SEPARATE_PROJECTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
endfunction()

function(_kb_directories_in_build dir result)
  set(found "${dir}")
  get_property(children DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    _kb_directories_in_build("${child}" below)
    list(APPEND found ${below})
  endforeach()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

# Fails when a CMakeLists.txt below the given folders (relative to the project) is not part of the build.
# Called at the end of the top-level CMakeLists.txt.
function(kb_check_every_cmake_file_is_built)
  _kb_directories_in_build("${PROJECT_SOURCE_DIR}" built)
  get_property(separate GLOBAL PROPERTY KB_SEPARATE_PROJECTS)
  list(APPEND built ${separate})
  foreach(root IN LISTS ARGN)
    file(GLOB_RECURSE files LIST_DIRECTORIES false "${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt")
    foreach(file IN LISTS files)
      get_filename_component(dir "${file}" DIRECTORY)
      if(dir MATCHES "/node_modules/" OR dir IN_LIST built)
        continue()
      endif()
      file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${dir}")
      message(FATAL_ERROR "${folder}/CMakeLists.txt is not part of the build: list ${folder} in the top-level "
                          "CMakeLists.txt or add it from its parent folder")
    endforeach()
  endforeach()
endfunction()

# kb_add_qtest(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT seconds] [RUN_WITH command ...])
# A QtTest executable registered with CTest; RUN_WITH names a command that runs it (a wrapper script
# that gets the executable's path and then its arguments).
function(kb_add_qtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;RUN_WITH" ${ARGN})
  qt_add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE Qt6::Test ${T_LIBS})
  if(T_RUN_WITH)
    add_test(NAME ${T_NAME} COMMAND ${T_RUN_WITH} $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# kb_add_library(NAME name [LIBS ...])
# A static library of every .h/.cpp in the current folder (sub-folders excluded), included as
# "<folder path below src>/<file>.h". A folder without sources yet adds nothing.
function(kb_add_library)
  cmake_parse_arguments(L "" "NAME" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  if(NOT sources)
    return()
  endif()
  add_library(${L_NAME} STATIC ${sources})
  target_include_directories(${L_NAME} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${L_NAME} PUBLIC ${L_LIBS})
endfunction()

# The program is laid out as its hosts expect: the launcher, the engine and the plug-ins in
# KB_PROGRAM_DIR, the application library and its assets in KB_PROGRAM_DIR/data.
set(KB_PROGRAM_DIR "${CMAKE_BINARY_DIR}/program")

# kb_program_output(target [SUBDIR data])
function(kb_program_output target)
  cmake_parse_arguments(P "" "SUBDIR" "" ${ARGN})
  set(dir "${KB_PROGRAM_DIR}")
  if(P_SUBDIR)
    set(dir "${dir}/${P_SUBDIR}")
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${dir}" LIBRARY_OUTPUT_DIRECTORY "${dir}")
endfunction()

# kb_add_windows_project(target SOURCE_DIR dir BINARY_DIR dir [BYPRODUCTS file ...])
# Cross-builds a CMake project of its own for Windows with mingw-w64, with this build's version and
# warning mode. It is rebuilt on every build (its own Ninja decides what is out of date).
function(kb_add_windows_project target)
  cmake_parse_arguments(P "" "SOURCE_DIR;BINARY_DIR" "BYPRODUCTS" ${ARGN})
  set(byproducts)
  if(P_BYPRODUCTS)
    set(byproducts BUILD_BYPRODUCTS ${P_BYPRODUCTS})
  endif()
  include(ExternalProject)
  ExternalProject_Add(${target}
    SOURCE_DIR "${P_SOURCE_DIR}"
    BINARY_DIR "${P_BINARY_DIR}"
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS
      "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake"
      -DCMAKE_BUILD_TYPE=Release
      "-DKB_WERROR=${KB_WERROR}"
      "-DKB_VERSION=${KB_VERSION}"
      "-DKB_BUILD_NUMBER=${KB_BUILD_NUMBER}"
    BUILD_ALWAYS ON
    ${byproducts}
    INSTALL_COMMAND "")
endfunction()
