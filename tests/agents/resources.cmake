corvane_test(agents_resources_rules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources/rules_test.cpp
  DEPS corvane_agents_resources_rules corvane_support_core corvane_support_log_capture)
corvane_test(agents_resources_runner_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources/runner_round_test.cpp
  DEPS corvane_agents_resources_runner corvane_support_core corvane_support_log_capture)
corvane_test(agents_resources_host_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources/host_test.cpp
  DEPS corvane_agents_resources_runner corvane_agents_commands_entry corvane_support_acp corvane_support_fake_platform
       corvane_support_core corvane_support_display corvane_support_log_capture PkgConfig::GLIB
  TIMEOUT 300)
corvane_test(agents_resources_linux_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources/linux_test.cpp ${CMAKE_CURRENT_LIST_DIR}/resources/sample_test.cpp
  DEPS corvane_agents_resources_enforcer corvane_support_core corvane_support_log_capture)
corvane_test(agents_resources_platform_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources/linux_platform_test.cpp
  DEPS corvane_agents_resources_enforcer corvane_support_bus corvane_support_fake_systemd corvane_support_core
       corvane_support_log_capture)
corvane_test(agents_resources_scopes_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources/scopes_test.cpp
  DEPS corvane_agents_resources_runner corvane_agents_commands_entry corvane_support_acp corvane_support_fake_platform
       corvane_support_bus corvane_support_fake_systemd corvane_support_core corvane_support_display
       corvane_support_log_capture PkgConfig::GLIB
  TIMEOUT 300)
