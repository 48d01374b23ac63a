corvane_area(agents watch_record_bench_wanted)
if(watch_record_bench_wanted)
  add_executable(watch_record_bench ${CMAKE_CURRENT_LIST_DIR}/watch_record_bench.cpp)
  target_link_libraries(watch_record_bench PRIVATE corvane_options corvane_agents_mail_watch corvane_support_core
    benchmark::benchmark fmt::fmt nlohmann_json::nlohmann_json)
endif()
