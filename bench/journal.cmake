corvane_area(agents journal_bench_wanted)
if(journal_bench_wanted)
  add_executable(journal_bench ${CMAKE_CURRENT_LIST_DIR}/journal_bench.cpp)
  target_link_libraries(journal_bench PRIVATE corvane_options corvane_agents_recovery_journal_transcript corvane_agents_recovery_journal
                        corvane_agents_recovery_marked corvane_durable corvane_support_core benchmark::benchmark)
endif()
