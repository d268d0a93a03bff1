# Include roots that make the layout binding: a library sees its own headers
# and those of the libraries it links, nothing else of ours.
#
# Sources include our headers by their path from the top of the checkout
# ("base/error.h"), so putting the checkout on the include path would expose
# every directory to every library. Instead each target gets a directory of
# its own in the build tree, include/<target>/, that holds a single symbolic
# link <dir> -> the source directory, and that root is a PUBLIC include
# directory of the target. A library thus reaches exactly the roots of the
# targets it links (directly or through their PUBLIC links): backend cannot
# include "chunker/chunker.h" because it does not link chunker; the compiler
# reports such an include as a missing file.

# pelmar_include_root(TARGET DIR): TARGET exposes the source directory DIR
# (relative to the checkout, e.g. "cmd/pelmar") under its own name.
function(pelmar_include_root target dir)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${dir} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${dir} ${root}/${dir} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# A header that no source of its own library includes (a header-only type,
# or one used only by dependents) is compiled only with the include path of
# a dependent, which may see more. The target header_check (not part of the
# default build; scripts/test.sh builds it) compiles every library header
# alone, with its own library's include path, which also keeps each header
# self-contained.
add_custom_target(header_check)

# pelmar_header_check(TARGET DIR): every DIR/*.h compiles on its own with the
# include path and settings of TARGET.
function(pelmar_header_check target dir)
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${dir}/*.h)
  if(NOT headers)
    return()
  endif()
  set(srcs)
  foreach(h IN LISTS headers)
    set(src ${CMAKE_BINARY_DIR}/header_check/${h}.cc)
    # Written only when the text changes, so that reconfiguring does not
    # recompile them.
    file(CONFIGURE OUTPUT ${src} CONTENT "#include \"${h}\"\n")
    list(APPEND srcs ${src})
  endforeach()
  add_library(${target}_header_check OBJECT EXCLUDE_FROM_ALL ${srcs})
  target_link_libraries(${target}_header_check PRIVATE ${target} pelmar_settings)
  add_dependencies(header_check ${target}_header_check)
endfunction()
