corvane_test(app_notify_commands_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notify_commands_test.cpp
  DEPS corvane_app_router corvane_notify corvane_support_display corvane_support_bus corvane_support_dbus_service
  TIMEOUT 120)
