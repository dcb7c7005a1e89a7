# kiv_component(NAME [DEPS target...])
#
# Builds src/NAME as the static library kiv_NAME from every *.cc in the folder
# except *_test.cc, and, when there are any, the tests *_test.cc as the
# executable kiv_NAME_test registered with CTest. Headers are included as
# "NAME/file.h" from src/.
function(kiv_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(sources)
  set(tests)
  foreach(file IN LISTS all_sources)
    if(file MATCHES "_test\\.cc$")
      list(APPEND tests ${file})
    else()
      list(APPEND sources ${file})
    endif()
  endforeach()

  add_library(kiv_${name} STATIC ${sources})
  target_include_directories(kiv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(kiv_${name} PRIVATE ${KIV_WARNINGS})
  target_link_libraries(kiv_${name} PUBLIC ${ARG_DEPS})

  if(tests)
    add_executable(kiv_${name}_test ${tests})
    target_compile_options(kiv_${name}_test PRIVATE ${KIV_WARNINGS})
    target_link_libraries(kiv_${name}_test PRIVATE kiv_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(kiv_${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES LABELS ${name} ENVIRONMENT "AVAHI_COMPAT_NOWARN=1")
  endif()
endfunction()
