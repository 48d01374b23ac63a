# Google account connections: the addresses and removals alone, then the
# orders in the program assembled through its setup.
corvane_test(google_connect_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/connect_test.cpp
  DEPS corvane_agents_google corvane_support_google corvane_support_core)
corvane_test(google_connect_orders_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/connect_orders_test.cpp
  DEPS corvane_fixture_app_program corvane_app_run corvane_agents_google_orders corvane_support_google
       corvane_support_keyring corvane_support_bus corvane_support_display corvane_support_fake_platform
       corvane_support_log_capture corvane_support_tasks corvane_support_core corvane_text app_e2e_test_pages fmt::fmt
       nlohmann_json::nlohmann_json
  TIMEOUT 240
  LABELS gui)
