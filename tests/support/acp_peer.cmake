add_library(corvane_support_acp STATIC ${CMAKE_CURRENT_LIST_DIR}/acp_peer.cpp)
target_link_libraries(corvane_support_acp PUBLIC corvane_support_child corvane_support_core nlohmann_json::nlohmann_json)

corvane_test(support_acp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/acp_peer_test.cpp
  DEPS corvane_support_acp
  LABELS support)
