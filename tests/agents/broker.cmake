corvane_test(agents_broker_test SOURCES broker_registry_test.cpp broker_grant_url_test.cpp
  DEPS corvane_agents_broker)
corvane_test(agents_broker_app_test SOURCES broker_wire_test.cpp broker_socket_test.cpp
  DEPS corvane_agents_broker_app corvane_agents_engine_step_run corvane_agents_entry corvane_support_core corvane_support_display
       corvane_support_fake_platform corvane_support_log_capture corvane_support_recording_sink corvane_support_acp
       corvane_support_child)
# The SDK client there runs the built program's broker client.
add_dependencies(agents_broker_app_test my-corvane)
