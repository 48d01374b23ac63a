corvane_area(agents helper_writes_bench_wanted)
if(helper_writes_bench_wanted)
  add_executable(helper_writes_bench ${CMAKE_CURRENT_LIST_DIR}/helper_writes_bench.cpp)
  target_link_libraries(helper_writes_bench PRIVATE corvane_options corvane_agents_google_helper_writes corvane_durable
    corvane_support_core benchmark::benchmark fmt::fmt)
endif()
