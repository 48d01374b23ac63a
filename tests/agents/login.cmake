corvane_test(agents_login_test SOURCES login_test.cpp login_text_test.cpp
  DEPS corvane_agents_login corvane_agents_mod corvane_agents_process corvane_support_core)
# Desktop sign-ins against scripted engine programs, a real keyring on a
# private bus and the scripted adapter.
corvane_test(agents_login_flows_test SOURCES login_flows_test.cpp
  DEPS corvane_agents_login corvane_sys corvane_support_keyring corvane_support_acp corvane_support_log_capture
       corvane_support_display corvane_support_core
  TIMEOUT 300)
# The platform-driven sign-in and sign-out of a headless or managed computer,
# with the heartbeat reply that names the managed groups and the order runner.
corvane_test(agents_login_remote_test SOURCES login_remote_test.cpp
  DEPS corvane_agents_login corvane_agents_orders_work corvane_machine_beat corvane_headless_managed
       corvane_support_log_capture corvane_support_display corvane_support_core
  TIMEOUT 300)
