# The tests, fuzz targets and benchmarks are listed by name, so that what is
# built is what was meant. A source of dir ending in <suffix>.cpp that its list
# leaves out would silently never build or run: it stops the configure.
function(http_auth_require_listed dir suffix list_file list_name)
  file(GLOB unlisted RELATIVE ${dir} CONFIGURE_DEPENDS ${dir}/*${suffix}.cpp)
  foreach(name ${ARGN})
    list(REMOVE_ITEM unlisted ${name}.cpp)
  endforeach()
  if(unlisted)
    message(FATAL_ERROR "${list_file}: add ${unlisted} to ${list_name}")
  endif()
endfunction()
