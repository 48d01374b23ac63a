# Project-wide compile settings and helpers.

add_library(corvane_options INTERFACE)
# -pthread everywhere: it defines _REENTRANT, which must match between the
# shared precompiled headers and every target that reuses them.
target_compile_options(corvane_options INTERFACE
  -Wall -Wextra -Wpedantic -pthread
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-interference-size>)
target_link_options(corvane_options INTERFACE -pthread)
target_include_directories(corvane_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(corvane_options INTERFACE
  CORVANE_VERSION="${PROJECT_VERSION}"
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_STD_INVOKE_RESULT)
if(CORVANE_SANITIZE)
  target_compile_options(corvane_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(corvane_options INTERFACE -fsanitize=address,undefined)
endif()

# corvane_area(<name>): true when the area is configured in this build.
function(corvane_area name out)
  if(CORVANE_AREAS STREQUAL "all" OR name IN_LIST CORVANE_AREAS)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# corvane_library(<target> SOURCES ... [DEPS ...] [PCH <headers>]): one static
# library of an area.
function(corvane_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_link_libraries(${target} PUBLIC corvane_options ${ARG_DEPS})
  if(ARG_PCH)
    # Own header for the few areas that need a heavy one (Beast); private so
    # consumers do not each build a copy.
    target_precompile_headers(${target} PRIVATE ${CORVANE_PCH_COMMON} ${ARG_PCH})
  else()
    corvane_use_pch(${target})
  endif()
endfunction()

# corvane_test(<target> SOURCES ... [DEPS ...] [LABELS ...]): one test binary of an area.
function(corvane_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE corvane_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  corvane_use_pch(${target} TEST)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "CORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANE_BINARY_DIR=${PROJECT_BINARY_DIR};NO_AT_BRIDGE=1")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  include(GoogleTest)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
