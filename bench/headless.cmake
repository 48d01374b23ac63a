corvane_area(headless headless_bench_wanted)
if(headless_bench_wanted AND TARGET corvane_headless_setup AND TARGET corvane_headless_indicator)
  add_executable(headless_bench ${CMAKE_CURRENT_LIST_DIR}/headless_bench.cpp)
  target_link_libraries(headless_bench PRIVATE corvane_options corvane_headless_setup corvane_headless_indicator
                        corvane_agents_engines corvane_text corvane_support_core benchmark::benchmark fmt::fmt
                        nlohmann_json::nlohmann_json)
endif()
