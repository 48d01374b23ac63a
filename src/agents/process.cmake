corvane_library(corvane_agents_process SOURCES ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  DEPS corvane_rt fmt::fmt)
