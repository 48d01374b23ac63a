add_library(corvane_support_git STATIC ${CMAKE_CURRENT_LIST_DIR}/git_repo.cpp)
target_link_libraries(corvane_support_git PUBLIC corvane_support_child corvane_support_core)

corvane_test(support_git_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/git_repo_test.cpp
  DEPS corvane_support_git
  LABELS support)
