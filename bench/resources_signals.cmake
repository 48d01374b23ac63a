corvane_area(agents resources_signals_bench_wanted)
if(resources_signals_bench_wanted)
  add_executable(resources_signals_bench ${CMAKE_CURRENT_LIST_DIR}/resources_signals_bench.cpp)
  target_link_libraries(resources_signals_bench PRIVATE corvane_options corvane_agents_resources_linux_platform
                        benchmark::benchmark)
endif()
