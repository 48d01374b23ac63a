# Shared precompiled headers. Every target reuses one of two headers built
# once per configuration, so the build stays small and fast however many
# areas there are (a header per target costs 100-300 MB each with debug info).
# Nothing here may carry compile definitions that differ between consumers.

set(CORVANE_PCH_COMMON
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <unordered_map>
  <utility> <variant> <vector>
  <nlohmann/json.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>)

file(WRITE ${PROJECT_BINARY_DIR}/corvane_pch.cpp "// carrier of the shared precompiled header\n")

add_library(corvane_pch OBJECT ${PROJECT_BINARY_DIR}/corvane_pch.cpp)
target_link_libraries(corvane_pch PRIVATE corvane_options Boost::headers nlohmann_json::nlohmann_json)
target_precompile_headers(corvane_pch PRIVATE ${CORVANE_PCH_COMMON})

add_library(corvane_test_pch OBJECT ${PROJECT_BINARY_DIR}/corvane_pch.cpp)
target_link_libraries(corvane_test_pch PRIVATE corvane_options Boost::headers nlohmann_json::nlohmann_json
  GTest::gmock GTest::gtest)
target_precompile_headers(corvane_test_pch PRIVATE ${CORVANE_PCH_COMMON}
  <gtest/gtest.h> <gmock/gmock.h>)

# corvane_use_pch(<target> [TEST]): reuse the shared header, unless the
# target already has its own.
function(corvane_use_pch target)
  get_target_property(own ${target} PRECOMPILE_HEADERS)
  if(own)
    return()
  endif()
  if(ARGV1 STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM corvane_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM corvane_pch)
  endif()
endfunction()
