# The Google helper's sessions, approved writes and Gemini usage.
corvane_test(google_usage_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/usage_test.cpp
  DEPS corvane_agents_gemini_use corvane_support_core nlohmann_json::nlohmann_json)
corvane_test(google_writes_plan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/writes_plan_test.cpp
  DEPS corvane_agents_helper_writes corvane_support_core nlohmann_json::nlohmann_json)
