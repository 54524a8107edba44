# Install-time part of install.cmake: writes http_auth.pc for the prefix
# being installed to and installs it. Runs inside cmake_install.cmake, where
# CMAKE_INSTALL_PREFIX is the prefix of this installation.
foreach(kind LIBDIR INCLUDEDIR)
  set(dir "${HTTP_AUTH_PC_${kind}}")
  if(IS_ABSOLUTE "${dir}")
    set(HTTP_AUTH_PC_${kind}_FULL "${dir}")
  else()
    set(HTTP_AUTH_PC_${kind}_FULL "\${prefix}/${dir}")
  endif()
endforeach()
set(HTTP_AUTH_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file("${HTTP_AUTH_PC_TEMPLATE}" "${HTTP_AUTH_PC_OUTPUT}" @ONLY)
if(IS_ABSOLUTE "${HTTP_AUTH_PC_LIBDIR}")
  set(pc_destination "${HTTP_AUTH_PC_LIBDIR}/pkgconfig")
else()
  set(pc_destination "${CMAKE_INSTALL_PREFIX}/${HTTP_AUTH_PC_LIBDIR}/pkgconfig")
endif()
file(INSTALL DESTINATION "${pc_destination}" TYPE FILE FILES "${HTTP_AUTH_PC_OUTPUT}")
