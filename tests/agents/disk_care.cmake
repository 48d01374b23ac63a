corvane_test(agents_disk_care_test SOURCES disk_care_test.cpp
  DEPS corvane_agents_disk_care corvane_support_bus corvane_support_child corvane_support_dbus_service corvane_support_display
       corvane_support_log_capture corvane_support_core
  TIMEOUT 120)
