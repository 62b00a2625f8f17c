# Lists the Google Test cases of one test program for ctest; see
# TavoDiscoverTests.cmake. Two uses:
# - included by ctest through the program's *_include.cmake: writes (when the
#   program is newer than the last list) and includes the file of its tests,
#   or, when the listing fails, one failing test <name>_listing;
# - run as that failing test (cmake -DTAVO_LIST_RERUN=1 ... -P this file):
#   prints why the listing failed at discovery, lists again and fails.

# Runs the listing; sets <prefix>_ok, <prefix>_out and <prefix>_why.
function(tavo_list_run prefix)
  set(ok FALSE)
  set(out "")
  set(why "")
  if(NOT EXISTS "${TAVO_LIST_EXE}")
    set(why "the program does not exist: ${TAVO_LIST_EXE}")
  else()
    set(filter "")
    if(NOT "${TAVO_LIST_FILTER}" STREQUAL "")
      set(filter "--gtest_filter=${TAVO_LIST_FILTER}")
    endif()
    string(TIMESTAMP started "%s")
    execute_process(
      COMMAND ${TAVO_LIST_EMULATOR} "${TAVO_LIST_EXE}" --gtest_list_tests ${filter}
      WORKING_DIRECTORY "${TAVO_LIST_WORKDIR}"
      TIMEOUT ${TAVO_LIST_TIMEOUT}
      RESULT_VARIABLE result
      OUTPUT_VARIABLE out
      ERROR_VARIABLE err)
    string(TIMESTAMP ended "%s")
    math(EXPR took "${ended} - ${started}")
    if("${result}" STREQUAL "0")
      set(ok TRUE)
    else()
      string(CONCAT why "'${TAVO_LIST_EXE} --gtest_list_tests ${filter}' failed after ${took} s "
                        "(time-out ${TAVO_LIST_TIMEOUT} s): ${result}\n"
                        "--- its output:\n${out}\n--- its error output:\n${err}\n")
    endif()
  endif()
  set(${prefix}_ok ${ok} PARENT_SCOPE)
  set(${prefix}_out "${out}" PARENT_SCOPE)
  set(${prefix}_why "${why}" PARENT_SCOPE)
endfunction()

if(TAVO_LIST_RERUN)
  set(reason "")
  if(EXISTS "${TAVO_LIST_REASON_FILE}")
    file(READ "${TAVO_LIST_REASON_FILE}" reason)
  endif()
  message("The tests of ${TAVO_LIST_NAME} did not run: listing them failed when ctest started.\n${reason}")
  tavo_list_run(again)
  if(again_ok)
    message(FATAL_ERROR "Listing ${TAVO_LIST_NAME} again succeeded; run ctest again to run its tests.")
  else()
    message(FATAL_ERROR "Listing ${TAVO_LIST_NAME} again failed too:\n${again_why}")
  endif()
  return()
endif()

set(include_file "${TAVO_LIST_WORKDIR}/${TAVO_LIST_NAME}_include.cmake")
set(failed_file "${TAVO_LIST_CTEST_FILE}.failed")
set(reason_file "${TAVO_LIST_CTEST_FILE}.why")

# Values with a semicolon would split the list of lines; they are kept whole.
set(semicolon "__tavo_semicolon__")

set(emulator_args "")
foreach(word IN LISTS TAVO_LIST_EMULATOR)
  string(APPEND emulator_args "[==[${word}]==] ")
endforeach()

set(fresh FALSE)
if(EXISTS "${TAVO_LIST_CTEST_FILE}" AND EXISTS "${TAVO_LIST_EXE}"
   AND NOT "${TAVO_LIST_EXE}" IS_NEWER_THAN "${TAVO_LIST_CTEST_FILE}"
   AND NOT "${include_file}" IS_NEWER_THAN "${TAVO_LIST_CTEST_FILE}"
   AND NOT "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${TAVO_LIST_CTEST_FILE}")
  set(fresh TRUE)
endif()

if(NOT fresh)
  file(REMOVE "${TAVO_LIST_CTEST_FILE}" "${failed_file}" "${reason_file}")
  tavo_list_run(listing)
  if(listing_ok)
    set(script "")
    string(REPLACE ";" "${semicolon}" output "${listing_out}")
    string(REPLACE "\n" ";" lines "${output}")
    set(suite "")
    foreach(line IN LISTS lines)
      string(REPLACE "${semicolon}" ";" line "${line}")
      if(line MATCHES "^[A-Za-z_][A-Za-z0-9_/]*\\.( +#.*)?$")
        # A suite: "Suite." or, typed, "Suite/0.  # TypeParam = T".
        string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
        set(type_parameter "")
        if(line MATCHES "#")
          string(REGEX REPLACE "/.*" "" pretty_suite "${line}")
          string(REGEX REPLACE ".*/[0-9]+[ .#]+TypeParam = (.*)" "<\\1>" type_parameter "${line}")
        else()
          set(pretty_suite "${suite}")
        endif()
        string(REGEX REPLACE "^DISABLED_" "" pretty_suite "${pretty_suite}")
      elseif(NOT suite STREQUAL "" AND line MATCHES "^  [A-Za-z_]")
        # A test: "  Test" or, with a value, "  Test/0  # GetParam() = v".
        string(STRIP "${line}" test)
        if(test MATCHES "#")
          string(REGEX REPLACE "/[0-9]+[ #]+GetParam\\(\\) = " "/" pretty_test "${test}")
        else()
          set(pretty_test "${test}")
        endif()
        string(REGEX REPLACE "^DISABLED_" "" pretty_test "${pretty_test}")
        string(REGEX REPLACE " +#.*" "" test "${test}")
        set(name "${pretty_suite}.${pretty_test}${type_parameter}")
        string(APPEND script
          "add_test([==[${name}]==] ${emulator_args}[==[${TAVO_LIST_EXE}]==] [==[--gtest_filter=${suite}.${test}]==]"
          " --gtest_also_run_disabled_tests)\n"
          "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TAVO_LIST_WORKDIR}]==]"
          " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]${TAVO_LIST_PROPERTIES})\n")
        if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
          string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
        endif()
      endif()
    endforeach()
    file(WRITE "${TAVO_LIST_CTEST_FILE}" "${script}")
  else()
    message(WARNING "Listing the tests of ${TAVO_LIST_NAME} failed; they will not run and "
                    "${TAVO_LIST_NAME}_listing fails in their place.\n${listing_why}")
    file(WRITE "${reason_file}" "${listing_why}")
    # The listing test keeps the properties of the tests it stands for, with
    # a time-out that lets it list once more.
    math(EXPR listing_timeout "${TAVO_LIST_TIMEOUT} + 60")
    file(WRITE "${failed_file}"
      "add_test([==[${TAVO_LIST_NAME}_listing]==] [==[${TAVO_LIST_CMAKE}]==] -DTAVO_LIST_RERUN=1"
      " [==[-DTAVO_LIST_NAME=${TAVO_LIST_NAME}]==] [==[-DTAVO_LIST_EXE=${TAVO_LIST_EXE}]==]"
      " [==[-DTAVO_LIST_EMULATOR=${TAVO_LIST_EMULATOR}]==]"
      " [==[-DTAVO_LIST_FILTER=${TAVO_LIST_FILTER}]==] [==[-DTAVO_LIST_TIMEOUT=${TAVO_LIST_TIMEOUT}]==]"
      " [==[-DTAVO_LIST_WORKDIR=${TAVO_LIST_WORKDIR}]==] [==[-DTAVO_LIST_REASON_FILE=${reason_file}]==]"
      " -P [==[${TAVO_LIST_SCRIPT}]==])\n"
      "set_tests_properties([==[${TAVO_LIST_NAME}_listing]==] PROPERTIES${TAVO_LIST_PROPERTIES}"
      " TIMEOUT ${listing_timeout})\n")
  endif()
endif()

if(EXISTS "${TAVO_LIST_CTEST_FILE}")
  include("${TAVO_LIST_CTEST_FILE}")
elseif(EXISTS "${failed_file}")
  include("${failed_file}")
endif()
