corvane_area(agents google_direct_bench_wanted)
if(google_direct_bench_wanted)
  add_executable(google_direct_bench ${CMAKE_CURRENT_LIST_DIR}/google_direct_bench.cpp)
  target_link_libraries(google_direct_bench PRIVATE corvane_options corvane_agents_google corvane_support_google
                        corvane_support_display corvane_support_core corvane_framework benchmark::benchmark)
endif()
