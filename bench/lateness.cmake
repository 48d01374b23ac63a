# How late timers and updates get while starts meet a held commit fence: the
# session-start page fixture, with streaming sessions beside.
corvane_area(app lateness_app_wanted)
corvane_area(agents lateness_agents_wanted)
if(lateness_app_wanted AND lateness_agents_wanted)
  add_executable(lateness_bench ${CMAKE_CURRENT_LIST_DIR}/lateness_bench.cpp)
  target_include_directories(lateness_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/app)
  target_link_libraries(lateness_bench PRIVATE corvane_options corvane_fixture_app_session_page
    corvane_fixture_app_shell corvane_support_acp corvane_support_display corvane_support_fake_platform
    corvane_support_core app_e2e_test_pages PkgConfig::WEBKIT GTest::gtest -Wl,--no-export-dynamic)
endif()
