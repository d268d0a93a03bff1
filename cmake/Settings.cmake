# Shared compile settings: warnings, assertions in debug builds, sanitizers.
add_library(pelmar_settings INTERFACE)
target_compile_options(pelmar_settings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wpedantic
  -Wno-missing-field-initializers)
if(PELMAR_WERROR)
  target_compile_options(pelmar_settings INTERFACE -Werror)
endif()
target_compile_definitions(pelmar_settings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
# g++ 12 at -O3 reports overlapping memcpy inside std::string concatenation
# that cannot happen (a known false positive of that release).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(pelmar_settings INTERFACE -Wno-restrict)
endif()

if(PELMAR_SANITIZE)
  string(REPLACE "," ";" _sans "${PELMAR_SANITIZE}")
  foreach(s IN LISTS _sans)
    if(NOT s MATCHES "^(address|undefined|thread)$")
      message(FATAL_ERROR "unknown sanitizer ${s}")
    endif()
  endforeach()
  # Applied globally so that every target, the test binary included, is
  # instrumented alike.
  add_compile_options(-fsanitize=${PELMAR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${PELMAR_SANITIZE})
  # The instrumentation makes g++ see uninitialised reads inside the standard
  # library (std::function, std::optional) that are not there.
  add_compile_options(-Wno-maybe-uninitialized)
endif()
