# Discovery of the Google Test cases of a test program, done by ctest before
# it runs the tests (like gtest_discover_tests in PRE_TEST mode), but a
# listing that fails or runs out of time never stops ctest: it names its
# program and becomes one failing test, <name>_listing, which runs the
# listing again and prints why it failed. The other programs' tests run.
#
#   tavo_discover_tests(<target> NAME <name> [FILTER <gtest filter>]
#                       [DISCOVERY_TIMEOUT <seconds>] [LABELS <labels>...]
#                       [PROPERTIES <test property> <value>...])
#
# NAME tells two discoveries of one program apart (for instance its unit and
# its native-only tests); LABELS and PROPERTIES go to every test found and to
# the failing listing test.

set(TAVO_LIST_TESTS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/TavoListTests.cmake")

function(tavo_discover_tests target)
  cmake_parse_arguments(arg "" "NAME;FILTER;DISCOVERY_TIMEOUT" "LABELS;PROPERTIES" ${ARGN})
  if(NOT arg_NAME)
    set(arg_NAME "${target}")
  endif()
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 300)
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}")
  # A cross-built program lists and runs under the emulator (qemu-user).
  set(emulator "")
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    set(emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
  set(props "")
  if(arg_LABELS)
    string(APPEND props " LABELS [==[${arg_LABELS}]==]")
  endif()
  foreach(p IN LISTS arg_PROPERTIES)
    string(APPEND props " [==[${p}]==]")
  endforeach()
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT
"set(TAVO_LIST_EXE [==[$<TARGET_FILE:${target}>]==])
set(TAVO_LIST_EMULATOR [==[${emulator}]==])
set(TAVO_LIST_NAME [==[${arg_NAME}]==])
set(TAVO_LIST_FILTER [==[${arg_FILTER}]==])
set(TAVO_LIST_TIMEOUT ${arg_DISCOVERY_TIMEOUT})
set(TAVO_LIST_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(TAVO_LIST_CTEST_FILE [==[${base}_tests.cmake]==])
set(TAVO_LIST_CMAKE [==[${CMAKE_COMMAND}]==])
set(TAVO_LIST_SCRIPT [==[${TAVO_LIST_TESTS_SCRIPT}]==])
set(TAVO_LIST_PROPERTIES [===[${props}]===])
include([==[${TAVO_LIST_TESTS_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
