add_library(corvane_support_google STATIC ${CMAKE_CURRENT_LIST_DIR}/google_account.cpp)
target_link_libraries(corvane_support_google
  PUBLIC corvane_agents_google corvane_support_acp corvane_support_core corvane_text nlohmann_json::nlohmann_json fmt::fmt)
