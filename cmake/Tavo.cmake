# Helpers that map source folders onto library targets.
#
# TAVO_TARGET_MAP is an ordered list of "folder=target" entries; a source file
# belongs to the target of the first entry whose folder is a prefix of its
# path, so more specific folders are listed before their parents.

function(tavo_target_for path out)
  set(result "")
  foreach(entry IN LISTS TAVO_TARGET_MAP)
    string(REPLACE "=" ";" kv "${entry}")
    list(GET kv 0 prefix)
    list(GET kv 1 tgt)
    string(FIND "${path}" "${prefix}/" pos)
    if(pos EQUAL 0)
      set(result "${tgt}")
      break()
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Collects the sources of every library target into TAVO_SRC_<target>.
function(tavo_collect_sources)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}"
       "${PROJECT_SOURCE_DIR}/Engine/*.cpp" "${PROJECT_SOURCE_DIR}/Engine/*.c"
       "${PROJECT_SOURCE_DIR}/Library/*.cpp" "${PROJECT_SOURCE_DIR}/Library/*.c"
       "${PROJECT_SOURCE_DIR}/ModemService/*.cpp" "${PROJECT_SOURCE_DIR}/ModemService/*.c")
  list(SORT all)
  foreach(src IN LISTS all)
    tavo_target_for("${src}" tgt)
    if(tgt STREQUAL "")
      message(FATAL_ERROR "No library target for ${src}: add its folder to cmake/Targets.cmake")
    endif()
    list(APPEND TAVO_SRC_${tgt} "${PROJECT_SOURCE_DIR}/${src}")
    list(APPEND seen ${tgt})
  endforeach()
  list(REMOVE_DUPLICATES seen)
  foreach(tgt IN LISTS seen)
    set(TAVO_SRC_${tgt} ${TAVO_SRC_${tgt}} PARENT_SCOPE)
  endforeach()
endfunction()

# tavo_library(<name> [SHARED_TOO] DEPS <targets...> [SYSTEM <libs...>])
function(tavo_library name)
  cmake_parse_arguments(A "" "" "DEPS;SYSTEM" ${ARGN})
  set(srcs ${TAVO_SRC_${name}})
  if(NOT srcs)
    set(stub "${PROJECT_BINARY_DIR}/stubs/${name}_empty.cpp")
    file(WRITE "${stub}" "// no sources yet\n")
    set(srcs "${stub}")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${A_DEPS} ${A_SYSTEM})
  set_property(GLOBAL APPEND PROPERTY TAVO_ALL_LIBS ${name})
endfunction()
