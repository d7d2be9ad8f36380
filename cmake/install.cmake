# What `cmake --install` puts into a prefix: the programs a site runs, the shared libraries with
# versioned sonames, the client library's header and pkg-config file, the sample INI files and
# systemd units for the data server and the messaging server. Included after every module, so that all targets exist.
include(GNUInstallDirs)

set(meridel_installed_programs meridel carrow-site carrow-cmd kvxpwd upstream-tool subscribe hestle
    gavrel wardle quillon pondle ovescript-tool)
# Each program finds the installed libraries through a run path relative to its own place, so an
# install runs from any prefix (and from a copy of the prefix) without ldconfig or LD_LIBRARY_PATH.
file(RELATIVE_PATH meridel_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
foreach(program ${meridel_installed_programs})
    if(TARGET ${program})
        set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${meridel_bin_to_lib}")
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()

# Shared libraries: libNAME.so.MAJOR is the soname, libNAME.so the link for building against it.
# Each library finds the others beside it.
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

# The units run the programs from the bin folder of the prefix they are installed into (which
# `cmake --install --prefix` may choose), so they are written at install time; both take the one
# hardening block.
install(CODE "
    set(MERIDEL_INSTALL_BIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(READ \"${PROJECT_SOURCE_DIR}/config/systemd/hardening.inc\" MERIDEL_UNIT_HARDENING)
    foreach(name meridel@ carrow-site@)
        set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/\${name}.service\")
        message(STATUS \"Installing: \${unit}\")
        configure_file(\"${PROJECT_SOURCE_DIR}/config/systemd/\${name}.service.in\" \"\${unit}\"
                       @ONLY)
    endforeach()")
