corvane_test(agents_engine_refresh_test
  SOURCES engine_refresh_test.cpp
  DEPS corvane_agents_engine_rows corvane_agents_mod corvane_machine corvane_support_core corvane_support_display
       corvane_support_log_capture agents_test_pages
  TIMEOUT 300)
