# Lists the tests of a binary that several corvane_test() declarations of one
# folder share (corvane_test_binary), for ctest. Each test is registered as
# GoogleTest's own discovery registers it, with the properties of the
# declaration whose source file holds it: the binary's listing names each
# test's file, so a test added later lands in its own declaration's set.
#
# corvane_discover_shared(EXECUTABLE <path> WORKING_DIR <dir> CTEST_FILE <file>
#   [EXTRA_ARGS ...] PARTS <name>...), and for each part <name>_FILES (paths
#   of its sources) and <name>_PROPERTIES (its ctest properties) as variables.

function(corvane_discover_shared)
  cmake_parse_arguments(ARG "" "EXECUTABLE;WORKING_DIR;CTEST_FILE" "EXTRA_ARGS;PARTS" ${ARGN})
  set(listing "${ARG_CTEST_FILE}.json")
  execute_process(COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests "--gtest_output=json:${listing}"
    WORKING_DIRECTORY "${ARG_WORKING_DIR}" TIMEOUT 60 OUTPUT_VARIABLE output RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT EXISTS "${listing}")
    message(FATAL_ERROR "Listing the tests of ${ARG_EXECUTABLE} failed (${result}):\n${output}")
  endif()
  file(READ "${listing}" json)
  file(REMOVE "${listing}")
  foreach(part IN LISTS ARG_PARTS)
    set(filter_${part})
  endforeach()
  string(JSON suites LENGTH "${json}" testsuites)
  if(suites GREATER 0)
    math(EXPR last_suite "${suites} - 1")
    foreach(s RANGE ${last_suite})
      string(JSON suite GET "${json}" testsuites ${s} name)
      string(JSON tests LENGTH "${json}" testsuites ${s} testsuite)
      math(EXPR last_test "${tests} - 1")
      foreach(t RANGE ${last_test})
        string(JSON test GET "${json}" testsuites ${s} testsuite ${t} name)
        string(JSON file GET "${json}" testsuites ${s} testsuite ${t} file)
        set(file "/${file}")
        # The compiler names the file as its unity wrapper or the compiler
        # cache wrote the path, so a source is matched by its path's end.
        set(owner)
        foreach(part IN LISTS ARG_PARTS)
          foreach(source IN LISTS ${part}_FILES)
            set(source "/${source}")
            string(LENGTH "${source}" length)
            string(LENGTH "${file}" file_length)
            if(file_length GREATER_EQUAL length)
              math(EXPR from "${file_length} - ${length}")
              string(SUBSTRING "${file}" ${from} -1 tail)
              if(tail STREQUAL source)
                set(owner ${part})
                break()
              endif()
            endif()
          endforeach()
          if(owner)
            break()
          endif()
        endforeach()
        if(NOT owner)
          message(FATAL_ERROR "${suite}.${test} of ${ARG_EXECUTABLE} is in ${file}, a file of none of its tests")
        endif()
        list(APPEND filter_${owner} "${suite}.${test}")
      endforeach()
    endforeach()
  endif()

  # GoogleTest's discovery, one filtered listing per part into one file.
  set(script_mode "${CMAKE_SCRIPT_MODE_FILE}")
  unset(CMAKE_SCRIPT_MODE_FILE)
  include(GoogleTestAddTests)
  set(CMAKE_SCRIPT_MODE_FILE "${script_mode}")
  file(WRITE "${ARG_CTEST_FILE}" "")
  set(flush_tests_MODE APPEND)
  foreach(part IN LISTS ARG_PARTS)
    if(NOT filter_${part})
      continue()
    endif()
    list(JOIN filter_${part} ":" filter)
    gtest_discover_tests_impl(
      TEST_EXECUTABLE "${ARG_EXECUTABLE}"
      TEST_WORKING_DIR "${ARG_WORKING_DIR}"
      TEST_EXTRA_ARGS ${ARG_EXTRA_ARGS}
      TEST_PROPERTIES ${${part}_PROPERTIES}
      TEST_FILTER "${filter}"
      TEST_LIST ${part}_TESTS
      CTEST_FILE "${ARG_CTEST_FILE}"
      TEST_DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
