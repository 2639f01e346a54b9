# The bridge's tests once more under AddressSanitizer and UBSan, built from the
# bridge and its Linux stand-ins alone so CI need not rebuild the whole agent.
if(NOT VORNIK_SANITIZE)
  file(GLOB BRIDGE_ASAN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/native/screen_capture/*.cpp)
  foreach(f sim_world sim_mac display workspace bundle capture capture_stream video render screen_recording sim_requests)
    list(APPEND BRIDGE_ASAN_SOURCES ${PROJECT_SOURCE_DIR}/src/platform/sim/${f}.cpp)
  endforeach()
  list(APPEND BRIDGE_ASAN_SOURCES ${PROJECT_SOURCE_DIR}/src/util/log.cpp ${PROJECT_SOURCE_DIR}/src/util/text.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/support.cpp ${CMAKE_CURRENT_SOURCE_DIR}/support/sim_mac.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/screen_capture/apps_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/screen_capture/shots_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/screen_capture/stream_test.cpp)
  add_executable(screen_capture_asan_test ${BRIDGE_ASAN_SOURCES})
  target_include_directories(screen_capture_asan_test PRIVATE ${PROJECT_SOURCE_DIR}/native ${PROJECT_SOURCE_DIR}/src
    ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(screen_capture_asan_test PRIVATE VORNIK_AGENT_BIN="$<TARGET_FILE:vornik-agent>"
    VORNIK_TEST_PEERS="${CMAKE_CURRENT_SOURCE_DIR}/peers" VORNIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_compile_options(screen_capture_asan_test PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  target_link_options(screen_capture_asan_test PRIVATE -fsanitize=address,undefined)
  target_link_libraries(screen_capture_asan_test PRIVATE nlohmann_json::nlohmann_json PkgConfig::X264
    PkgConfig::TURBOJPEG PkgConfig::ICU Threads::Threads GTest::gtest GTest::gtest_main)
  gtest_discover_tests(screen_capture_asan_test TEST_PREFIX asan. PROPERTIES LABELS unit TIMEOUT 300
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0" DISCOVERY_TIMEOUT 60)
endif()
