corvane_area(agents repos_bench_wanted)
if(repos_bench_wanted)
  add_executable(repos_bench ${CMAKE_CURRENT_LIST_DIR}/repos_bench.cpp)
  target_link_libraries(repos_bench PRIVATE corvane_options corvane_agents_disk_repos corvane_durable corvane_support_core
                        benchmark::benchmark fmt::fmt nlohmann_json::nlohmann_json)
endif()
