corvane_test(agents_inventory_test
  SOURCES inventory_test.cpp
  DEPS corvane_agents_inventory_collect corvane_agents_mod corvane_support_core
       corvane_support_recording_sink fmt::fmt)
