# Two programs one after the other in one process, each ended with its
# background work under way; once with a window, once started with --headless.
foreach(mode IN ITEMS window headless)
  if(mode STREQUAL "headless")
    set(program_twice_args ARGS --headless)
  else()
    set(program_twice_args)
  endif()
  corvane_test(app_program_twice_${mode}_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_twice_test.cpp
    DEPS corvane_fixture_lane_road corvane_fixture_app_program corvane_app_run corvane_agents_personal_jobs
         corvane_agents_mail_watch corvane_agents_broker_take_over corvane_headless_indicator corvane_support_google
         corvane_support_bus corvane_support_display corvane_support_log_capture corvane_support_core
         app_e2e_test_pages nlohmann_json::nlohmann_json
    TIMEOUT 300 COST 40
    LABELS gui
    ${program_twice_args})
endforeach()
