# Session transcripts: the line writer and reader.
corvane_library(corvane_agents_transcript SOURCES transcript.cpp
  DEPS corvane_agents corvane_agents_session corvane_agents_session_object corvane_durable nlohmann_json::nlohmann_json fmt::fmt)
