# Project-wide compile settings and helpers.

add_library(corvane_options INTERFACE)
# Warnings are errors for our own code: a switch that misses a new
# enumerator must fail where it has to be answered, not scroll past in a long
# log. Third-party headers are system includes (their imported targets), so
# only our code is held to it.
set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# GCC's flow warnings judge the code the optimiser and the instrumentation
# leave, so they come and go with both: at -O1 under ThreadSanitizer, afl++'s
# plugin or the coverage counters, GCC 12 reads a std::optional's value as
# maybe unset where it is read only once set. `make test` builds none of these
# configurations, so there they stay warnings instead of stopping a build
# nothing else checks; the sanitizer and plain builds, which it does build,
# hold them as errors.
set(CORVANE_FLOW_WARNINGS maybe-uninitialized array-bounds restrict stringop-overflow stringop-overread
  free-nonheap-object use-after-free dangling-pointer)
if(CORVANE_TSAN OR CORVANE_FUZZ_AFL OR CORVANE_COVERAGE)
  list(TRANSFORM CORVANE_FLOW_WARNINGS PREPEND -Wno-error= OUTPUT_VARIABLE flow_warnings)
  list(APPEND CORVANE_WARNINGS ${flow_warnings})
endif()
# GCC 12 reports Asio's coroutine frames, allocated through its recycling
# allocator, as mismatched new and delete; the pairs are right.
target_compile_options(corvane_options INTERFACE
  ${CORVANE_WARNINGS} -pthread
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-interference-size>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-mismatched-new-delete>)
target_link_options(corvane_options INTERFACE -pthread)
# GCC collects its heap from 128 MB on, and the template-heavy files here
# spent a tenth of their compile doing so; first at 512 MB and then at three
# times the size, the heaviest file's compile stays near 1.2 GB.
target_compile_options(corvane_options INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-expand=200>
  $<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-heapsize=524288>)
target_include_directories(corvane_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(corvane_options INTERFACE
  CORVANE_VERSION="${PROJECT_VERSION}"
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_STD_INVOKE_RESULT)
# An empty list of symbols to keep: the sanitizer builds link no symbol
# table into their binaries.
set(CORVANE_NO_SYMBOLS ${PROJECT_BINARY_DIR}/no-symbols.txt)
file(WRITE ${CORVANE_NO_SYMBOLS} "")
if(CORVANE_SANITIZE)
  # UBSan's null and alignment checks are left out: they add a third of the
  # compile time, a null access still stops the test under ASan, and x86
  # forgives misalignment. Its vptr check is left out too: the web engine is
  # built without RTTI and calls the standard library's inline code (shared
  # pointers) that our objects instantiate, so the check reports its objects
  # as wrongly typed and, with recovery off, ends the program. Line tables
  # (-g1) are all the reports need.
  #
  # Every test binary links its libraries statically, so each would carry a
  # copy of every function of the objects it pulls in: per-function sections
  # let the linker drop the ones it never calls, and the line tables are
  # stored compressed. Linked position-dependent, a binary carries no
  # run-time relocation per data pointer. Globals are not padded with
  # guard zones: the zones and their descriptors were the largest part of
  # every binary, and our globals are tables and literals read in bounds.
  # No symbol table is kept: the reports take function names from the line
  # tables, and the symbol names were nearly half of every binary.
  target_compile_options(corvane_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize=null,alignment,vptr
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g1
    --param=asan-globals=0
    -ffunction-sections -fdata-sections -gz=zlib)
  target_link_options(corvane_options INTERFACE -fsanitize=address,undefined
    -no-pie -Wl,--gc-sections -Wl,--compress-debug-sections=zlib
    -Wl,--retain-symbols-file=${CORVANE_NO_SYMBOLS})
endif()

if(CORVANE_TSAN)
  # -O1, as ThreadSanitizer's own guide advises for reasonable speed; line
  # tables are all the reports need. Sections, compressed line tables and no
  # symbol table as in the sanitizer build, for the same disk.
  # GCC notes that ThreadSanitizer does not model std::atomic_thread_fence,
  # which the standard library and Asio's handlers use: a note about the
  # sanitizer, not about our code, so it is not raised to an error.
  target_compile_options(corvane_options INTERFACE
    -fsanitize=thread -O1 -g1 -fno-omit-frame-pointer
    -ffunction-sections -fdata-sections -gz=zlib
    $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  target_link_options(corvane_options INTERFACE -fsanitize=thread
    -Wl,--gc-sections -Wl,--compress-debug-sections=zlib
    -Wl,--retain-symbols-file=${CORVANE_NO_SYMBOLS})
endif()

if(CORVANE_COVERAGE)
  # Counters for gcov, read by scripts/simulate.sh --coverage: at -O1, as
  # the simulation's searches run long and at -O0 slower still, and without
  # debug information, which gcov does not read.
  target_compile_options(corvane_options INTERFACE --coverage -O1 -g0)
  target_link_options(corvane_options INTERFACE --coverage)
endif()

# mold links the test binaries in a fraction of ld's time.
find_program(CORVANE_MOLD mold)
if(CORVANE_MOLD)
  target_link_options(corvane_options INTERFACE -fuse-ld=mold)
endif()

# corvane_area(<name>): true when the area is configured in this build.
function(corvane_area name out)
  if(CORVANE_AREAS STREQUAL "all" OR name IN_LIST CORVANE_AREAS)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Most of a compile here is parsing and instantiating the same heavy headers
# (Asio, nlohmann, the test framework), so a target's files are compiled
# eight to a translation unit: measured on a slice of fifty files, eight
# took 64 % of the compile work of three, six 76 %. The wrapper includes
# each file by a path relative to itself: the compiler cache then serves a
# clone in any folder.
set(CORVANE_UNITY_FILES 8 CACHE STRING "Files of one target compiled in one translation unit (1: each alone)")

# corvane_unity(<target> [FILES n]): groups the target's own .cpp files, in
# the order given, n to a translation unit.
function(corvane_unity target)
  cmake_parse_arguments(ARG "" "FILES" "" ${ARGN})
  set(per ${CORVANE_UNITY_FILES})
  if(ARG_FILES)
    set(per ${ARG_FILES})
  endif()
  if(per LESS 2)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(kept)
  set(groups)
  set(group)
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    string(FIND "${path}/" "${PROJECT_BINARY_DIR}/" in_build)
    string(FIND "${path}" "${PROJECT_SOURCE_DIR}/" in_tree)
    if(NOT source MATCHES "\\.cpp$" OR source MATCHES "^\\$<" OR NOT in_build EQUAL -1 OR NOT in_tree EQUAL 0)
      list(APPEND kept "${source}")
      continue()
    endif()
    list(APPEND group "${path}")
    list(LENGTH group count)
    if(count EQUAL per)
      list(JOIN group "|" joined)
      list(APPEND groups "${joined}")
      set(group)
    endif()
  endforeach()
  if(group)
    list(JOIN group "|" joined)
    list(APPEND groups "${joined}")
  endif()
  set(index 0)
  foreach(joined IN LISTS groups)
    string(REPLACE "|" ";" files "${joined}")
    list(LENGTH files count)
    if(count EQUAL 1)
      list(APPEND kept "${files}")
      continue()
    endif()
    set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity/${index}.cpp)
    get_filename_component(wrapper_dir ${wrapper} DIRECTORY)
    set(content "")
    foreach(file IN LISTS files)
      file(RELATIVE_PATH relative ${wrapper_dir} ${file})
      string(APPEND content "#include \"${relative}\"\n")
    endforeach()
    # Rewritten only when the grouping changes, so a configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${wrapper} CONTENT "${content}" @ONLY)
    # GCC warns of a type with internal linkage used inside another type
    # when that happens outside the main file: for a wrapper, every file.
    set_source_files_properties(${wrapper} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS
      "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
    list(APPEND kept ${wrapper})
    math(EXPR index "${index} + 1")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

# corvane_library(<target> SOURCES ... [DEPS ...] [UNITY_FILES n]): one static library of an area.
function(corvane_library target)
  cmake_parse_arguments(ARG "" "UNITY_FILES" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_link_libraries(${target} PUBLIC corvane_options ${ARG_DEPS})
  corvane_unity(${target} FILES ${ARG_UNITY_FILES})
endfunction()

# corvane_test_binary(<binary> <test>...): the named tests of this folder,
# declared after it with corvane_test(), are built into one binary. Each keeps
# its sources, their grouping, its links and its ctest properties (TIMEOUT,
# COST, LABELS, per test); the binary links once where each used to link
# alone. Tests share a binary only where they run the same: the same ARGS
# and the same global test environments (a display, a private bus of a
# file or fixture library), since GoogleTest sets up every environment a
# binary registers before any of its tests.
function(corvane_test_binary binary)
  if(TARGET ${binary})
    message(FATAL_ERROR "corvane_test_binary(${binary}): the name is taken")
  endif()
  foreach(test IN LISTS ARGN)
    set_property(DIRECTORY PROPERTY CORVANE_TEST_BINARY_${test} ${binary})
  endforeach()
endfunction()

# corvane_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [ARGS ...] [UNITY_FILES n] [COST s]): one test binary of an area,
# or one part of the folder's shared binary (corvane_test_binary).
function(corvane_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT;UNITY_FILES;COST" "SOURCES;DEPS;LABELS;ARGS" ${ARGN})
  get_directory_property(binary CORVANE_TEST_BINARY_${target})
  # The ThreadSanitizer build keeps each test apart: it leaves out the ones
  # that reach GTK or WebKit, so a shared binary would take the others along.
  if(binary AND NOT CORVANE_TSAN)
    # The part holds the sources and settings until the folder is read; then
    # they move into the binary, whose files are grouped together
    # (corvane_merge_parts).
    add_library(${target} OBJECT ${ARG_SOURCES})
    set_target_properties(${target} PROPERTIES CORVANE_PART_UNITY_FILES "${ARG_UNITY_FILES}")
    target_link_libraries(${target} PRIVATE corvane_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    if(NOT TARGET ${binary})
      add_executable(${binary})
      target_link_libraries(${binary} PRIVATE corvane_options GTest::gmock GTest::gtest_main)
      set_target_properties(${binary} PROPERTIES CORVANE_TEST_ARGS "${ARG_ARGS}")
      cmake_language(EVAL CODE "cmake_language(DEFER CALL corvane_discover_shared [[${binary}]])")
    endif()
    get_target_property(args ${binary} CORVANE_TEST_ARGS)
    if(NOT "${args}" STREQUAL "${ARG_ARGS}")
      message(FATAL_ERROR "${target}: its ARGS differ from those of the binary ${binary} it shares")
    endif()
    target_link_libraries(${binary} PRIVATE ${target})
    set_property(TARGET ${binary} APPEND PROPERTY CORVANE_TEST_PARTS ${target})
  else()
    add_executable(${target} ${ARG_SOURCES})
    corvane_unity(${target} FILES ${ARG_UNITY_FILES})
    # libsoup's link flags export every symbol of the binary (for GModule
    # look-ups no test makes); the flag last on the line holds.
    target_link_libraries(${target} PRIVATE corvane_options ${ARG_DEPS} GTest::gmock GTest::gtest_main
      -Wl,--no-export-dynamic)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # The environment every test runs in is set once for the whole ctest run
  # (tests/environment.cmake.in): a list here would not survive the
  # discovery's argument flattening.
  # The limit again, for the test kit's report of a test still running
  # near it (tests/support/overtime.h).
  set(props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT CORVANE_TEST_TIMEOUT=${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  # COST: about the seconds its slowest tests take. ctest starts the costly
  # ones first when it has no timings of its own yet (a fresh clone), so
  # they do not run alone at the end.
  if(ARG_COST)
    list(APPEND props COST ${ARG_COST})
  endif()
  # ARGS: the test binary's own command-line arguments, which code reading
  # this process's command line (the headless flags) sees.
  set_target_properties(${target} PROPERTIES CORVANE_TEST_PROPERTIES "${props}" CORVANE_TEST_ARGS "${ARG_ARGS}")
  if(binary AND NOT CORVANE_TSAN)
    # The sources as paths from the project's root: the listing names each
    # test's file, and its path's end tells the part.
    set(files)
    foreach(source IN LISTS ARG_SOURCES)
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${path})
      list(APPEND files ${path})
    endforeach()
    set_target_properties(${target} PROPERTIES CORVANE_TEST_FILES "${files}")
    return()
  endif()
  if(CORVANE_TSAN)
    # Decided once every test and library is defined, when the whole link
    # closure is known. (A deferred call's arguments are read when it runs.)
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}/tests]] CALL corvane_tsan_test [[${target}]])")
    return()
  endif()
  corvane_discover_tests(${target})
endfunction()

function(corvane_discover_tests target)
  include(GoogleTest)
  get_target_property(props ${target} CORVANE_TEST_PROPERTIES)
  get_target_property(args ${target} CORVANE_TEST_ARGS)
  get_target_property(dir ${target} BINARY_DIR)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST WORKING_DIRECTORY ${dir} EXTRA_ARGS ${args}
    PROPERTIES ${props})
endfunction()

set(CORVANE_DISCOVER_SHARED ${CMAKE_CURRENT_LIST_DIR}/discover-shared.cmake)
# Run when the folder's declarations are all read: the shared binary's
# tests are listed before ctest runs them, as gtest_discover_tests lists a
# binary of its own (PRE_TEST), but each test takes its own part's
# properties (cmake/discover-shared.cmake). The list file is named as
# GoogleTest's, which scripts/test.sh lists ahead.
function(corvane_discover_shared binary)
  corvane_merge_parts(${binary})
  get_target_property(parts ${binary} CORVANE_TEST_PARTS)
  # A part's object libraries (the asset bundles) reach the binary's link
  # only when the binary links them itself: CMake takes the objects of the
  # object libraries a target links directly, not those of its parts.
  set(objects)
  foreach(part IN LISTS parts)
    get_target_property(links ${part} LINK_LIBRARIES)
    foreach(item IN LISTS links)
      if(TARGET ${item})
        get_target_property(type ${item} TYPE)
        if(type STREQUAL "OBJECT_LIBRARY")
          list(APPEND objects ${item})
        endif()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES objects)
  # The flag last on the line, as for a binary of one test.
  target_link_libraries(${binary} PRIVATE ${objects} -Wl,--no-export-dynamic)
  get_target_property(args ${binary} CORVANE_TEST_ARGS)
  get_target_property(dir ${binary} BINARY_DIR)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${binary}[1]")
  set(tests_file "${base}_tests.cmake")
  set(call "corvane_discover_shared(EXECUTABLE [==[$<TARGET_FILE:${binary}>]==] WORKING_DIR [==[${dir}]==]\n")
  string(APPEND call "      CTEST_FILE [==[${tests_file}]==] EXTRA_ARGS [==[${args}]==] PARTS ${parts})\n")
  set(vars "")
  foreach(part IN LISTS parts)
    get_target_property(files ${part} CORVANE_TEST_FILES)
    get_target_property(props ${part} CORVANE_TEST_PROPERTIES)
    string(APPEND vars "    set(${part}_FILES [==[${files}]==])\n    set(${part}_PROPERTIES [==[${props}]==])\n")
  endforeach()
  string(CONCAT content
    "if(EXISTS [==[$<TARGET_FILE:${binary}>]==])\n"
    "  if(NOT EXISTS [==[${tests_file}]==] OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${binary}>]==] OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    include([==[${CORVANE_DISCOVER_SHARED}]==])\n"
    "${vars}"
    "    ${call}"
    "  endif()\n"
    "  include([==[${tests_file}]==])\n"
    "else()\n"
    "  add_test(${binary}_NOT_BUILT ${binary}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# The parts of a shared binary compile as one target: most of a test file's
# compile is the headers and templates its neighbours read too, so eight
# files of the folder in one translation unit cost little more than one.
# Each part's own settings (definitions, options, include folders, links)
# move to the binary with its sources, and the part keeps an empty file. A
# part that asked for its own grouping, or defines a name another part
# defines otherwise, keeps its sources.
set(CORVANE_EMPTY_SOURCE ${PROJECT_BINARY_DIR}/empty_part.cpp)
file(CONFIGURE OUTPUT ${CORVANE_EMPTY_SOURCE} CONTENT "// A test part whose files its binary compiles.\n")
function(corvane_merge_parts binary)
  get_target_property(parts ${binary} CORVANE_TEST_PARTS)
  set(merged)
  set(defined)  # NAME=VALUE of every definition moved so far
  foreach(part IN LISTS parts)
    get_target_property(unity ${part} CORVANE_PART_UNITY_FILES)
    get_target_property(definitions ${part} COMPILE_DEFINITIONS)
    if(NOT definitions)
      set(definitions)
    endif()
    set(apart FALSE)
    if(unity)
      set(apart TRUE)
    endif()
    foreach(definition IN LISTS definitions)
      string(REGEX REPLACE "=.*" "" name "${definition}")
      foreach(seen IN LISTS defined)
        string(REGEX REPLACE "=.*" "" seen_name "${seen}")
        if(seen_name STREQUAL name AND NOT seen STREQUAL definition)
          set(apart TRUE)
        endif()
      endforeach()
    endforeach()
    if(apart)
      corvane_unity(${part} FILES ${unity})
      continue()
    endif()
    list(APPEND defined ${definitions})
    get_target_property(sources ${part} SOURCES)
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<")
        list(APPEND merged "${source}")
      else()
        get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        list(APPEND merged "${path}")
      endif()
    endforeach()
    set_property(TARGET ${part} PROPERTY SOURCES ${CORVANE_EMPTY_SOURCE})
    if(definitions)
      target_compile_definitions(${binary} PRIVATE ${definitions})
    endif()
    foreach(property COMPILE_OPTIONS INCLUDE_DIRECTORIES LINK_LIBRARIES)
      get_target_property(values ${part} ${property})
      if(NOT values)
        continue()
      endif()
      if(property STREQUAL "COMPILE_OPTIONS")
        target_compile_options(${binary} PRIVATE ${values})
      elseif(property STREQUAL "INCLUDE_DIRECTORIES")
        target_include_directories(${binary} PRIVATE ${values})
      else()
        target_link_libraries(${binary} PRIVATE ${values})
      endif()
    endforeach()
  endforeach()
  if(merged)
    target_sources(${binary} PRIVATE ${merged})
    corvane_unity(${binary})
  endif()
endfunction()

# corvane_reaches(<target> <out> <targets...>): true when the target links
# or depends on one of the targets, directly or through any library it links.
function(corvane_reaches target out)
  set(pending ${target})
  set(seen)
  while(pending)
    list(POP_FRONT pending item)
    # A private dependency of a static library shows as $<LINK_ONLY:name>;
    # other generator expressions, flags and directory markers name no target.
    string(REGEX REPLACE "^\\$<LINK_ONLY:([^$<>]+)>$" "\\1" item "${item}")
    if(item MATCHES "^(\\$<|-|::@)" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(item IN_LIST ARGN)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET ${item})
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
      continue()
    endif()
    get_target_property(type ${item} TYPE)
    get_target_property(imported ${item} IMPORTED)
    set(properties INTERFACE_LINK_LIBRARIES)
    if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND properties LINK_LIBRARIES MANUALLY_ADDED_DEPENDENCIES)
    endif()
    foreach(property IN LISTS properties)
      get_target_property(values ${item} ${property})
      if(values)
        list(APPEND pending ${values})
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# The ThreadSanitizer build runs only the tests that need no GTK or WebKit:
# neither is built with the sanitizer, so their own threads' work would
# show as races. A test needs them when it runs under the test display or
# starts the program itself; linking them (every area reaches the framework
# library) runs neither. The others are left out of the build and of ctest.
function(corvane_tsan_test target)
  corvane_reaches(${target} gui corvane_support_display my-corvane)
  if(gui)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  add_dependencies(corvane_tsan_tests ${target})
  corvane_discover_tests(${target})
endfunction()

# Third-party headers that most files read, parsed once per configuration
# into a precompiled header that every target of the same flags reuses.
option(CORVANE_PCH "Reuse one precompiled header of the shared third-party headers" ON)
set(CORVANE_PCH_HEADERS
  <algorithm> <chrono> <expected> <filesystem> <functional> <memory> <optional> <string> <string_view>
  <utility> <vector> <nlohmann/json.hpp> <fmt/format.h> <boost/asio/awaitable.hpp>)

# corvane_precompiled_headers(): called once every target is defined. Two
# holders compile the header, one with the test framework's header and
# definitions, one without; each C++ target whose flags match one reuses it.
function(corvane_precompiled_headers)
  if(NOT CORVANE_PCH OR CORVANE_FUZZ_AFL)
    return()
  endif()
  set(holder ${PROJECT_BINARY_DIR}/pch/holder.cpp)
  file(CONFIGURE OUTPUT ${holder} CONTENT "// Compiles the shared precompiled header.\n")
  add_library(corvane_pch_library OBJECT ${holder})
  target_link_libraries(corvane_pch_library PRIVATE corvane_options nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(corvane_pch_library PRIVATE ${CORVANE_PCH_HEADERS})
  add_library(corvane_pch_test OBJECT ${holder})
  target_link_libraries(corvane_pch_test PRIVATE corvane_options nlohmann_json::nlohmann_json fmt::fmt GTest::gtest)
  target_precompile_headers(corvane_pch_test PRIVATE ${CORVANE_PCH_HEADERS} <gtest/gtest.h>)
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending directory)
    get_directory_property(subdirectories DIRECTORY ${directory} SUBDIRECTORIES)
    list(APPEND pending ${subdirectories})
    get_directory_property(targets DIRECTORY ${directory} BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      corvane_pch_holder_of(${target} chosen)
      if(chosen)
        set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${chosen})
      endif()
    endforeach()
  endwhile()
endfunction()

# The holder whose flags the target's C++ files share, or nothing: the
# header's compile would not match a position-independent or shared target,
# one without the formatting library's definitions or with the mail parser's
# large-file one, the reference compiles, or a test part left empty, and the
# JSON instances must see their switch before the header.
function(corvane_pch_holder_of target out)
  set(${out} "" PARENT_SCOPE)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
     OR target MATCHES "^(corvane_pch_|build_reference$|corvane_json_instances$)")
    return()
  endif()
  get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
  if(pic)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  if(NOT sources MATCHES "\\.(cpp|cxx|cc)(;|$)")
    return()
  endif()
  # A test part whose files its binary compiles keeps only the empty file:
  # loading the header would be that compile's whole cost.
  if(sources STREQUAL CORVANE_EMPTY_SOURCE)
    return()
  endif()
  # A target's compile sees the usage requirements of what it links itself.
  get_target_property(links ${target} LINK_LIBRARIES)
  set(reach "")
  foreach(link IN LISTS links)
    corvane_pch_reach(${link} linked)
    string(APPEND reach "${linked}")
  endforeach()
  if(NOT reach MATCHES "F" OR reach MATCHES "M")
    return()
  endif()
  if(reach MATCHES "T")
    set(${out} corvane_pch_test PARENT_SCOPE)
  else()
    set(${out} corvane_pch_library PARENT_SCOPE)
  endif()
endfunction()

# corvane_pch_reach(<item> <out>): which of the libraries that decide the
# holder pass their compile flags to whatever links the item, as letters: F
# the formatting library, M the mail parser, T the test framework. Flags
# travel only along usage requirements: a private link of a static library
# ($<LINK_ONLY:...>) adds to the link, never to its users' compiles, so the
# walk stops there. Each item's answer is kept, so one configure walks every
# link once.
function(corvane_pch_reach item out)
  string(REGEX REPLACE "^\\$<TARGET_NAME_IF_EXISTS:([^$<>]+)>$" "\\1" item "${item}")
  if(item MATCHES "^(\\$<|-|::@)" OR NOT TARGET ${item})
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  get_property(known GLOBAL PROPERTY CORVANE_PCH_REACH_${item} SET)
  if(known)
    get_property(reach GLOBAL PROPERTY CORVANE_PCH_REACH_${item})
    set(${out} "${reach}" PARENT_SCOPE)
    return()
  endif()
  # Marked before the walk, so a loop among imported targets ends.
  set_property(GLOBAL PROPERTY CORVANE_PCH_REACH_${item} "")
  set(reach "")
  if(item STREQUAL "fmt::fmt")
    string(APPEND reach "F")
  elseif(item STREQUAL "PkgConfig::GMIME")
    string(APPEND reach "M")
  elseif(item MATCHES "^GTest::(gtest|gtest_main|gmock)$")
    string(APPEND reach "T")
  endif()
  get_target_property(aliased ${item} ALIASED_TARGET)
  if(aliased)
    set(links ${aliased})
  else()
    get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
  endif()
  foreach(link IN LISTS links)
    corvane_pch_reach(${link} linked)
    string(APPEND reach "${linked}")
  endforeach()
  string(REGEX MATCHALL "[FMT]" letters "${reach}")
  list(REMOVE_DUPLICATES letters)
  list(JOIN letters "" reach)
  set_property(GLOBAL PROPERTY CORVANE_PCH_REACH_${item} "${reach}")
  set(${out} "${reach}" PARENT_SCOPE)
endfunction()
