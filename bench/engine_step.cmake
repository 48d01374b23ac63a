corvane_area(agents engine_step_bench_wanted)
if(engine_step_bench_wanted)
  add_executable(engine_step_bench ${CMAKE_CURRENT_LIST_DIR}/engine_step_bench.cpp)
  target_link_libraries(engine_step_bench PRIVATE corvane_options corvane_agents_connection_engine_step_run corvane_agents_connection_oneshot_run
                        corvane_support_acp corvane_support_core benchmark::benchmark)
endif()
