# envoy_add_gtest(NAME src... [LIBS lib...] [LABELS label...] [TIMEOUT s] [STAGE])
# One GoogleTest executable, linked with the core library, registered with CTest.
# STAGE: the test needs the installed programs (ENVOY_STAGE in its environment).
function(envoy_add_gtest name)
  cmake_parse_arguments(ARG "STAGE" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE envoycore ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "ENVOY_SOURCE_DIR=${PROJECT_SOURCE_DIR};ENVOY_STAGE=${ENVOY_STAGE}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_STAGE)
    add_dependencies(${name} envoyd)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED stage)
  endif()
endfunction()

# envoy_add_pytest(NAME script.py [TIMEOUT s]): an end-to-end test written with Python's
# unittest, run by Debian's /usr/bin/python3 (which sees python3-aiosmtpd and python3-spyne),
# against the installed programs.
function(envoy_add_pytest name script)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND /usr/bin/python3 ${script})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} FIXTURES_REQUIRED stage
                       ENVIRONMENT "ENVOY_SOURCE_DIR=${PROJECT_SOURCE_DIR};ENVOY_STAGE=${ENVOY_STAGE};ENVOY_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
endfunction()
