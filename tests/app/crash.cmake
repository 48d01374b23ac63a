# The built program killed mid-turn and started again on the same data
# folder.
corvane_test(app_crash_restart_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_restart_test.cpp ${CMAKE_CURRENT_LIST_DIR}/main_road_fixture.cpp
  DEPS corvane_agents_engines corvane_support_acp corvane_support_bus corvane_support_keyring corvane_support_child corvane_support_core
       corvane_support_display corvane_support_fake_platform
  TIMEOUT 600 COST 70
  LABELS gui)
add_dependencies(app_crash_restart_test my-corvane)
