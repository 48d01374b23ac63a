corvane_asset_bundle(app_config_test_pages ROOT ${CMAKE_CURRENT_LIST_DIR}/config_pages PREFIX /corvane/config-test)

corvane_test(app_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  DEPS corvane_app_config corvane_framework corvane_support_core corvane_support_display app_config_test_pages
       OpenSSL::Crypto
  TIMEOUT 120)
