# The Gemini jobs' plan pause and run records.
corvane_library(corvane_agents_gemini_use
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gemini_use.cpp
  DEPS corvane_durable corvane_log corvane_rt nlohmann_json::nlohmann_json fmt::fmt)
