corvane_test(agents_outbox_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/outbox_test.cpp
  DEPS corvane_agents_outbox corvane_durable corvane_support_core nlohmann_json::nlohmann_json)
corvane_test(agents_inbox_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/inbox_call_test.cpp
  DEPS corvane_agents_desktop_api corvane_agents_mod corvane_machine_state corvane_auth
       corvane_support_fake_platform corvane_support_display corvane_support_core corvane_support_log_capture
  TIMEOUT 120)
corvane_test(agents_inbox_posts_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/inbox_posts_test.cpp ${CMAKE_CURRENT_LIST_DIR}/inbox_turn_test.cpp
  DEPS corvane_agents_inbox corvane_agents_desktop_api corvane_agents_mod corvane_agents_transcript
       corvane_machine_state corvane_auth corvane_support_fake_platform corvane_support_display corvane_support_core
       corvane_support_log_capture
  TIMEOUT 120)
corvane_test(agents_inbox_poll_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/inbox_poll_test.cpp
  DEPS corvane_realtime corvane_agents_inbox corvane_agents_desktop_api corvane_agents_mod corvane_machine_state corvane_auth
       corvane_support_fake_platform corvane_support_display corvane_support_core
  TIMEOUT 120)

# The crash points of a reply's road, in a child of its own.
add_executable(outbox_probe ${CMAKE_CURRENT_LIST_DIR}/outbox_probe.cpp)
target_link_libraries(outbox_probe PRIVATE corvane_agents_inbox corvane_agents_mod corvane_machine_state corvane_auth
  corvane_support_core)
corvane_test(agents_outbox_crash_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/outbox_crash_test.cpp
  DEPS corvane_support_fake_platform corvane_support_child corvane_support_display corvane_support_core
  TIMEOUT 300)
target_compile_definitions(agents_outbox_crash_test PRIVATE CORVANE_OUTBOX_PROBE="$<TARGET_FILE:outbox_probe>")
add_dependencies(agents_outbox_crash_test outbox_probe)
