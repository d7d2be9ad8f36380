# What `cmake --install` puts into a prefix: the programs a site runs, the shared libraries with
# versioned sonames, the client library's header and pkg-config file, the sample INI files and a
# systemd unit for the data server. Included after every module, so that all targets exist.
include(GNUInstallDirs)

set(meridel_installed_programs meridel carrow-site carrow-cmd kvxpwd upstream-tool subscribe hestle
    gavrel wardle quillon pondle ovescript-tool)
foreach(program ${meridel_installed_programs})
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()
# The script tool finds the object layer in the prefix's library folder.
if(TARGET ovescript-tool)
    set_target_properties(ovescript-tool PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()

# Shared libraries: libNAME.so.MAJOR is the soname, libNAME.so the link for building against it.
# The object layer's modules find the layer beside them.
foreach(library libvesk ovelink com window)
    if(TARGET ${library})
        set_target_properties(${library} PROPERTIES VERSION ${PROJECT_VERSION}
                              SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")
        install(TARGETS ${library} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    endif()
endforeach()

if(TARGET libvesk)
    install(FILES ${PROJECT_SOURCE_DIR}/client/vesk/vesk.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    # The prefix is found from the file's own place, so the file holds in any install prefix.
    file(RELATIVE_PATH vesk_pc_up /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
    configure_file(${PROJECT_SOURCE_DIR}/client/vesk/vesk.pc.in ${PROJECT_BINARY_DIR}/vesk.pc
                   @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/vesk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

file(GLOB meridel_sample_ini ${PROJECT_SOURCE_DIR}/config/*.ini)
install(FILES ${meridel_sample_ini} DESTINATION ${CMAKE_INSTALL_DATADIR}/meridel)

# The unit runs the data server from the bin folder of the prefix it is installed into (which
# `cmake --install --prefix` may choose), so it is written at install time.
install(CODE "
    set(MERIDEL_INSTALL_BIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/meridel@.service\")
    message(STATUS \"Installing: \${unit}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/config/systemd/meridel@.service.in\" \"\${unit}\"
                   @ONLY)")
