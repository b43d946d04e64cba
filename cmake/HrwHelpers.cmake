# hrw_folder_library(NAME SOURCES ... [LIBS ...])
# One static library per application folder, named hrw_<folder>. LIBS names the folders
# below it (never one above: the layers in docs/layers.md) and outside libraries.
function(hrw_folder_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# hrw_add_qtest(NAME SOURCES ... [LIBS ...] [LABELS ...])
# A Qt Test executable in a directory of its own, so that applicationDirPath() (and with
# it the update.ini the program reads) is private to the test even under ctest -j.
# A test in tests/<folder>/ links hrw_<folder> (and with it what lies below), nothing above.
function(hrw_add_qtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(TARGET hrw_${folder})
    target_link_libraries(${name} PRIVATE hrw_${folder})
  endif()
  target_link_libraries(${name} PRIVATE hrwtestsupport Qt5::Test ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin/${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_LOGGING_TO_CONSOLE=1"
    TIMEOUT ${ARG_TIMEOUT}
    LABELS "${ARG_LABELS}")
  # Qt is not built with ThreadSanitizer, so its own accesses are invisible anyway; this stops
  # the interceptors that Qt calls (malloc, memcpy, ...) from being reported as races. Every
  # access made by our code is still checked.
  if(HRW_SANITIZE STREQUAL "thread")
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "TSAN_OPTIONS=ignore_noninstrumented_modules=1")
  endif()
  # Qt is built without frame pointers: full stacks are needed to single out the leak of its
  # offscreen platform plugin, which the GUI tests would otherwise all report. Child processes
  # (the updater started by a test) inherit the setting.
  if(HRW_SANITIZE STREQUAL "address")
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "ASAN_OPTIONS=fast_unwind_on_malloc=0"
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan-qt.supp")
  endif()
endfunction()

# hrw_add_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...]) for the plain C++ libraries.
function(hrw_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin/${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
