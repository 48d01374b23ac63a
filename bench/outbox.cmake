corvane_area(agents outbox_bench_wanted)
if(outbox_bench_wanted)
  add_executable(outbox_bench ${CMAKE_CURRENT_LIST_DIR}/outbox_bench.cpp)
  target_link_libraries(outbox_bench PRIVATE corvane_agents_inbox_outbox corvane_agents_queue_refresh_store corvane_durable corvane_support_core
                                             nlohmann_json::nlohmann_json benchmark::benchmark)
endif()
