# cmake -DINCLUDE=<test binary's [1]_include.cmake> -DENVIRONMENT=<build>/tests/environment.cmake -P
# Lists one test binary's tests into the file ctest reads, as ctest itself
# would on its first run, so that scripts/test.sh can list every binary at
# once instead of ctest listing them one after another.
include(${ENVIRONMENT})
# The include file ends by registering the listed tests, which only ctest does.
function(add_test)
endfunction()
function(set_tests_properties)
endfunction()
# The listing module, included in script mode, would also list a binary of
# no name.
unset(CMAKE_SCRIPT_MODE_FILE)
include(${INCLUDE})
