corvane_area(agents capacity_bench_wanted)
if(capacity_bench_wanted)
  add_executable(capacity_bench ${CMAKE_CURRENT_LIST_DIR}/capacity_bench.cpp)
  target_link_libraries(capacity_bench PRIVATE corvane_options corvane_agents_capacity corvane_durable
                                               corvane_support_core benchmark::benchmark fmt::fmt)
endif()
