corvane_area(agents supervisor_bench_wanted)
if(supervisor_bench_wanted AND TARGET corvane_agents_supervisor)
  add_executable(supervisor_bench ${CMAKE_CURRENT_LIST_DIR}/supervisor_bench.cpp)
  target_link_libraries(supervisor_bench PRIVATE
    corvane_options corvane_agents_supervisor corvane_agents_init corvane_support_display corvane_support_core
    benchmark::benchmark fmt::fmt)
endif()
