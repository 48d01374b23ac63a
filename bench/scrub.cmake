corvane_area(agents scrub_bench_wanted)
if(scrub_bench_wanted)
  add_executable(scrub_bench ${CMAKE_CURRENT_LIST_DIR}/scrub_bench.cpp)
  target_compile_definitions(scrub_bench PRIVATE CORVANE_BENCH_README="${CMAKE_SOURCE_DIR}/README.md")
  target_link_libraries(scrub_bench PRIVATE corvane_options corvane_agents_signin_local_secrets nlohmann_json::nlohmann_json
                        benchmark::benchmark)
endif()
