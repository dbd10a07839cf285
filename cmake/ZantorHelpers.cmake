# zantor_layer(NAME DEPS...): a static library of every .cpp in the current folder.
function(zantor_layer name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# zantor_test_suite(NAME DEPS...): one GoogleTest program of every *_test.cpp in the folder.
function(zantor_test_suite name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources} ${PROJECT_SOURCE_DIR}/tests/support/own_mount_namespace.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN} zantor_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  # NO_PRETTY_VALUES: a named case would otherwise carry gtest's dump of its
  # parameter in the ctest name; the name generator's short name is enough.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 600)
endfunction()
