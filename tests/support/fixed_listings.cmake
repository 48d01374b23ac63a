# Fixed housekeeping listings, header-only.
add_library(corvane_support_fixed_listings INTERFACE)
target_include_directories(corvane_support_fixed_listings INTERFACE ${PROJECT_SOURCE_DIR}/tests)
