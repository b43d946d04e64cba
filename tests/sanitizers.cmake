# hrw_sanitizer_environment(TEST ...): run environment for Qt tests in sanitizer builds.
# Qt itself is not built with ThreadSanitizer: its own memory accesses are invisible anyway,
# and ignore_noninstrumented_modules stops the interceptors (malloc, memcpy, ...) that Qt calls
# from being reported as races. Accesses in our code are all still checked.
function(hrw_sanitizer_environment)
  if(HRW_SANITIZE STREQUAL "thread")
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=ignore_noninstrumented_modules=1")
  endif()
endfunction()
