corvane_area(agents session_cancel_bench_wanted)
if(session_cancel_bench_wanted)
  add_executable(session_cancel_bench ${CMAKE_CURRENT_LIST_DIR}/session_cancel_bench.cpp)
  target_link_libraries(session_cancel_bench PRIVATE corvane_options corvane_agents_session_object
                        corvane_agents_queue_refresh_store corvane_durable corvane_support_core benchmark::benchmark)
endif()
