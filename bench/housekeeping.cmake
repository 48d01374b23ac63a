corvane_area(agents housekeeping_bench_wanted)
if(housekeeping_bench_wanted)
  add_executable(housekeeping_bench ${CMAKE_CURRENT_LIST_DIR}/housekeeping_bench.cpp)
  target_link_libraries(housekeeping_bench PRIVATE corvane_options corvane_agents_disk_housekeeping_steps corvane_support_core
                        benchmark::benchmark fmt::fmt)
endif()
