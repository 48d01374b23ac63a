corvane_area(mcp_connections mcp_connections_bench_wanted)
if(mcp_connections_bench_wanted)
  add_executable(mcp_connections_bench ${CMAKE_CURRENT_LIST_DIR}/mcp_connections_bench.cpp)
  target_link_libraries(mcp_connections_bench PRIVATE corvane_options corvane_mcp_connections corvane_durable
                        corvane_support_core benchmark::benchmark)
endif()
