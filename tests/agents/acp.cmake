corvane_test(agents_acp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/acp_errors_test.cpp ${CMAKE_CURRENT_LIST_DIR}/acp_test.cpp
  DEPS corvane_agents_acp corvane_support_acp corvane_support_log_capture)
# The benchmark tool's handshake use runs against the scripted adapter.
target_compile_definitions(agents_acp_test PRIVATE CORVANE_ACP_BENCH="${PROJECT_BINARY_DIR}/bench/acp_bench")
add_dependencies(agents_acp_test acp_bench)
