corvane_area(agents broker_bench_wanted)
if(broker_bench_wanted)
  add_executable(broker_bench ${CMAKE_CURRENT_LIST_DIR}/broker_bench.cpp)
  target_link_libraries(broker_bench PRIVATE corvane_options corvane_agents_broker_app corvane_agents_init_states corvane_support_child
                        corvane_support_core corvane_support_display corvane_support_fake_platform benchmark::benchmark)
  # The client side is the built program's broker client.
  add_dependencies(broker_bench my-corvane)
endif()
