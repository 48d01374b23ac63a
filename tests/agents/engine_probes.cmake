corvane_test(agents_engine_probes_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/probe_test.cpp ${CMAKE_CURRENT_LIST_DIR}/account_probe_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/install_test.cpp
  DEPS corvane_agents_engines corvane_agents_claude_wrapper corvane_rt corvane_support_acp corvane_support_child
       corvane_support_core corvane_support_log_capture)
