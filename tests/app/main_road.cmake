# The built program itself on its main road: sign-in, a session started and
# prompted from its main window, and SIGTERM while the session works.
corvane_test(app_main_road_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_road_test.cpp ${CMAKE_CURRENT_LIST_DIR}/main_road_fixture.cpp
  DEPS corvane_agents_engines corvane_support_acp corvane_support_bus corvane_support_keyring corvane_support_child corvane_support_core
       corvane_support_display corvane_support_fake_platform
  TIMEOUT 600
  LABELS gui)
add_dependencies(app_main_road_test my-corvane)
