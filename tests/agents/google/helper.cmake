# The Google helper's sessions, approved writes and Gemini usage.
corvane_test(google_usage_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/usage_test.cpp
  DEPS corvane_agents_google_gemini_use corvane_support_core nlohmann_json::nlohmann_json)
corvane_test(google_writes_plan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/writes_plan_test.cpp
  DEPS corvane_agents_google_helper_writes corvane_support_core nlohmann_json::nlohmann_json)
# Approved writes in the program assembled through its setup.
corvane_test(google_writes_pass_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/writes_pass_test.cpp
  DEPS corvane_fixture_app_program corvane_app_run corvane_agents_google_helper_writes corvane_support_google
       corvane_support_bus corvane_support_display corvane_support_failing_ops corvane_support_fake_platform
       corvane_support_log_capture corvane_support_core app_e2e_test_pages fmt::fmt nlohmann_json::nlohmann_json
  TIMEOUT 240
  LABELS gui)
corvane_test(google_sessions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sessions_test.cpp
  DEPS corvane_agents_google_sessions corvane_support_google corvane_support_keyring corvane_support_bus
       corvane_support_log_capture corvane_support_core nlohmann_json::nlohmann_json
  TIMEOUT 120)
