corvane_area(agents acp_start_bench_wanted)
if(acp_start_bench_wanted)
  add_executable(acp_start_bench ${CMAKE_CURRENT_LIST_DIR}/acp_start_bench.cpp)
  target_link_libraries(acp_start_bench PRIVATE corvane_options corvane_support_acp benchmark::benchmark)
endif()
# The program's own share of a page-started session: the session-start page
# fixture, each round a process of its own.
corvane_area(app acp_start_page_bench_wanted)
if(acp_start_bench_wanted AND acp_start_page_bench_wanted)
  add_executable(acp_start_page_bench ${CMAKE_CURRENT_LIST_DIR}/acp_start_page_bench.cpp)
  target_include_directories(acp_start_page_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/app)
  target_link_libraries(acp_start_page_bench PRIVATE corvane_options corvane_fixture_app_session_page
    corvane_fixture_app_shell corvane_support_acp corvane_support_display corvane_support_core app_e2e_test_pages
    PkgConfig::WEBKIT GTest::gtest -Wl,--no-export-dynamic)
endif()
