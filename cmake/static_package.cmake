# The release archive's link: freeglut, GLEW, GLU and the C++ runtime are built into the
# programs, so that a party machine needs only what every X11 desktop with an OpenGL driver
# has: the C library, libm, the OpenGL loader libGL and the X11 client libraries that freeglut
# calls (libX11, libXi for its input devices, libXxf86vm for its video modes).
#
# Included after the find_package calls of the top-level file; it points their imported
# targets at the static archives Debian ships in the same -dev packages.

foreach(archive glut GLEW GLU)
  find_library(RIV_${archive}_ARCHIVE lib${archive}.a REQUIRED)
endforeach()
find_package(X11 REQUIRED)
if(NOT X11_Xi_FOUND OR NOT X11_Xxf86vm_FOUND)
  message(FATAL_ERROR "RIV_STATIC_PACKAGE needs libXi and libXxf86vm to link against "
                      "(Debian packages libxi-dev and libxxf86vm-dev)")
endif()

# The find modules may have set per-configuration locations; only the archive may be left.
function(riv_use_archive target archive)
  set_property(TARGET ${target} PROPERTY IMPORTED_CONFIGURATIONS)
  foreach(config RELEASE DEBUG)
    set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION_${config})
  endforeach()
  set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION ${archive})
endfunction()
riv_use_archive(GLUT::GLUT ${RIV_glut_ARCHIVE})
riv_use_archive(GLEW::GLEW ${RIV_GLEW_ARCHIVE})
riv_use_archive(OpenGL::GLU ${RIV_GLU_ARCHIVE})
set_property(TARGET GLUT::GLUT PROPERTY INTERFACE_LINK_LIBRARIES
             X11::Xi X11::Xxf86vm X11::X11 OpenGL::GL m)
set_property(TARGET GLEW::GLEW PROPERTY INTERFACE_LINK_LIBRARIES OpenGL::GL)

# --as-needed keeps libraries that nothing calls out of the dynamic section. The archive must be
# the same bytes from any checkout: the folders of the sources and of the build are renamed in
# whatever the compiler records, and the symbol table, which names the objects, is left out.
add_link_options(-static-libstdc++ -static-libgcc -Wl,--as-needed -s)
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=riv
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
