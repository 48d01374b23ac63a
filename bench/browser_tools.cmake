corvane_area(agents browser_tools_bench_wanted)
if(browser_tools_bench_wanted)
  add_executable(browser_tools_bench ${CMAKE_CURRENT_LIST_DIR}/browser_tools_bench.cpp)
  target_link_libraries(browser_tools_bench PRIVATE corvane_options corvane_agents_browser_tools corvane_support_core
                        nlohmann_json::nlohmann_json benchmark::benchmark)
endif()
