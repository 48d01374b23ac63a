add_executable(journal_probe ${CMAKE_CURRENT_LIST_DIR}/journal_probe.cpp)
target_link_libraries(journal_probe PRIVATE corvane_options corvane_agents_transcript corvane_agents_journal)
corvane_test(agents_journal_test
  SOURCES journal_test.cpp transcript_test.cpp
  DEPS corvane_agents_transcript corvane_agents_journal corvane_support_core corvane_support_child
       corvane_support_log_capture
  # The crash-point test starts dozens of sanitized probes one after another.
  TIMEOUT 900)
target_compile_definitions(agents_journal_test PRIVATE CORVANE_JOURNAL_PROBE="$<TARGET_FILE:journal_probe>")
add_dependencies(agents_journal_test journal_probe)
