add_library(corvane_support_core STATIC ${CMAKE_CURRENT_LIST_DIR}/core.cpp ${CMAKE_CURRENT_LIST_DIR}/overtime.cpp)
target_link_libraries(corvane_support_core PUBLIC corvane_options corvane_support_tasks GTest::gtest)
target_include_directories(corvane_support_core PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(corvane_support_core PRIVATE
  CORVANE_SUPPORT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  CORVANE_SUPPORT_BINARY_DIR="${PROJECT_BINARY_DIR}")
