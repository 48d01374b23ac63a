corvane_area(agents lanes_bench_wanted)
if(lanes_bench_wanted)
  add_executable(lanes_bench ${CMAKE_CURRENT_LIST_DIR}/lanes_bench.cpp)
  target_link_libraries(lanes_bench PRIVATE corvane_options corvane_agents_personal_jobs_records corvane_support_core
                        nlohmann_json::nlohmann_json benchmark::benchmark)
endif()
