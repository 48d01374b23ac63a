corvane_area(headless headless_bench_wanted)
if(headless_bench_wanted AND TARGET corvane_headless_setup)
  add_executable(headless_bench ${CMAKE_CURRENT_LIST_DIR}/headless_bench.cpp)
  target_link_libraries(headless_bench PRIVATE corvane_options corvane_headless_setup corvane_agents_engines corvane_text
                        benchmark::benchmark fmt::fmt nlohmann_json::nlohmann_json)
endif()
