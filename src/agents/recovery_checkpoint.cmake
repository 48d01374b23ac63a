# Hand-off checkpoints of restart recovery and context refresh.
corvane_library(corvane_agents_recovery_checkpoint SOURCES recovery_checkpoint.cpp
  DEPS corvane_agents_transcript corvane_agents_journal corvane_agents_refresh_store corvane_agents_context_refresh
       corvane_agents_mod)
