# HALVETS_SANITIZE instruments the whole tree:
#   address  AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer;
#            with clang also libFuzzer's coverage
#   thread   ThreadSanitizer
# fuzz/ is built by clang in every tree but the thread one (HALVETS_FUZZ).
# HALVETS_SANITIZED is true when the tree is instrumented, by this or by
# -fsanitize in the compiler flags, so that no target adds a second one.
set(HALVETS_SANITIZE "" CACHE STRING "Instrument the tree: address or thread")
set_property(CACHE HALVETS_SANITIZE PROPERTY STRINGS "" address thread)

set(HALVETS_FUZZ OFF)
if(HALVETS_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The libraries carry the fuzzer's coverage; only the fuzz targets link
    # its entry point.
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
elseif(HALVETS_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(NOT HALVETS_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HALVETS_SANITIZE is address, thread or empty, not '${HALVETS_SANITIZE}'")
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT HALVETS_SANITIZE STREQUAL "thread"
   AND HALVETS_BUILD_TESTS)
  set(HALVETS_FUZZ ON)
endif()

if(NOT HALVETS_SANITIZE STREQUAL "" OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(HALVETS_SANITIZED ON)
else()
  set(HALVETS_SANITIZED OFF)
endif()
