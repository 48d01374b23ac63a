corvane_test(agents_results_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/results_test.cpp
  DEPS corvane_agents_results corvane_agents_mod corvane_machine_state corvane_auth corvane_support_fake_platform
       corvane_support_display corvane_support_core corvane_support_log_capture
  TIMEOUT 120)
