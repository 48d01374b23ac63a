# Agent-side publications seen by a real page through the program's context.
corvane_test(app_agent_events_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_events_test.cpp
  DEPS corvane_app_config corvane_app_router corvane_framework corvane_popout corvane_rt corvane_auth
       corvane_agents_mod corvane_agents_engine_rows
       corvane_support_display corvane_support_core corvane_support_log_capture app_e2e_test_pages
       PkgConfig::WEBKIT PkgConfig::GLIB
  TIMEOUT 300
  LABELS gui)
