corvane_test(agents_acp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/acp_errors_test.cpp ${CMAKE_CURRENT_LIST_DIR}/acp_test.cpp
  DEPS corvane_agents_acp corvane_support_acp corvane_support_log_capture)
