# What `cmake --install` puts where, and the packages CPack makes of it:
# a .deb for each Linux build, a .zip for each Windows one. The version is
# project()'s; the licence is LICENSE, from which the Debian copyright
# file, the Windows version resource and the man page's holder are made.
include(GNUInstallDirs)

set(THREAD_DEMO_SUMMARY "dedicate logical processors to busy worker threads")
set(THREAD_DEMO_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/packaging)

# The copyright line of LICENSE, "Copyright (c) YEARS HOLDER", and the
# licence's terms after it.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence_text)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT licence_text MATCHES "Copyright \\(c\\) ([-0-9, ]+) ([^\n]+)\n\n(.+)$")
    message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEARS HOLDER\" before its terms")
endif()
set(THREAD_DEMO_COPYRIGHT_YEARS "${CMAKE_MATCH_1}")
set(THREAD_DEMO_AUTHORS "${CMAKE_MATCH_2}")
set(licence_terms "${CMAKE_MATCH_3}")
set(THREAD_DEMO_COPYRIGHT "Copyright (c) ${THREAD_DEMO_COPYRIGHT_YEARS} ${THREAD_DEMO_AUTHORS}")

if(WIN32)
    # A Windows console tool lives in a folder of its own, put on PATH:
    # the program and its two texts side by side, as the zip holds them.
    install(TARGETS thread-demo RUNTIME DESTINATION .)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)

    # The version resource, so that the file's Properties show the version.
    enable_language(RC)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/thread-demo.rc.in
        ${THREAD_DEMO_GENERATED}/thread-demo.rc @ONLY)
    target_sources(thread-demo PRIVATE ${THREAD_DEMO_GENERATED}/thread-demo.rc)

    set(CPACK_GENERATOR ZIP)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_PACKAGE_FILE_NAME thread-demo-${PROJECT_VERSION}-win64)
    else()
        set(CPACK_PACKAGE_FILE_NAME thread-demo-${PROJECT_VERSION}-win32)
    endif()
else()
    configure_file(${PROJECT_SOURCE_DIR}/man/thread-demo.1.in ${THREAD_DEMO_GENERATED}/thread-demo.1
        @ONLY)

    # `cmake --install`: the program, its man page, README and LICENSE.
    install(TARGETS thread-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
    install(FILES ${THREAD_DEMO_GENERATED}/thread-demo.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT documents)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT documents)

    # The Debian package holds the same program with its documents laid
    # out as Debian's policy asks: the man page and README compressed with
    # gzip -9n (no name or time stamp inside, so that a rebuild gives the
    # same bytes), the licence in a machine-readable copyright file, and a
    # changelog.Debian.gz. A component left out of a plain install.
    set(THREAD_DEMO_DEBIAN_REVISION 1)
    set(THREAD_DEMO_DEBIAN_VERSION ${PROJECT_VERSION}-${THREAD_DEMO_DEBIAN_REVISION})
    set(THREAD_DEMO_MAINTAINER "${THREAD_DEMO_AUTHORS} <thread-demo@example.org>" CACHE STRING
        "The Maintainer of the Debian packages, \"Name <address>\"")

    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
        ${THREAD_DEMO_GENERATED}/changelog.Debian @ONLY)
    # The licence's terms as a DEP-5 licence paragraph: each line indented
    # by one space, an empty line written as " .".
    string(STRIP "${licence_terms}" licence_terms)
    string(REPLACE "\n\n" "\n.\n" licence_terms "${licence_terms}")
    string(REPLACE "\n" "\n " licence_terms "${licence_terms}")
    file(WRITE ${THREAD_DEMO_GENERATED}/copyright
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
        "Upstream-Name: thread-demo\n"
        "\n"
        "Files: *\n"
        "Copyright: ${THREAD_DEMO_COPYRIGHT_YEARS} ${THREAD_DEMO_AUTHORS}\n"
        "License: Expat\n"
        " ${licence_terms}\n")

    set(compressed "")
    foreach(document IN ITEMS ${THREAD_DEMO_GENERATED}/thread-demo.1
            ${PROJECT_SOURCE_DIR}/README.md ${THREAD_DEMO_GENERATED}/changelog.Debian)
        get_filename_component(name ${document} NAME)
        set(copy ${THREAD_DEMO_GENERATED}/debian/${name})
        add_custom_command(OUTPUT ${copy}.gz
            COMMAND ${CMAKE_COMMAND} -E copy ${document} ${copy}
            COMMAND gzip -9nf ${copy}
            DEPENDS ${document} VERBATIM)
        list(APPEND compressed ${copy}.gz)
    endforeach()
    add_custom_target(thread-demo-debian-documents ALL DEPENDS ${compressed})
    # Built with the program, so that building it is all a package needs
    # (see CMAKE_SKIP_INSTALL_ALL_DEPENDENCY below).
    add_dependencies(thread-demo thread-demo-debian-documents)

    install(FILES ${THREAD_DEMO_GENERATED}/debian/thread-demo.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)
    install(FILES ${THREAD_DEMO_GENERATED}/debian/README.md.gz
        ${THREAD_DEMO_GENERATED}/debian/changelog.Debian.gz ${THREAD_DEMO_GENERATED}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
    # The cross toolchains link the program statically (see the toolchain
    # files), which lintian takes for an error unless the package says why.
    if(CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-static( |$)")
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME thread-demo
            COMPONENT debian EXCLUDE_FROM_ALL)
    endif()

    # Debian's name for the machine the compiler builds for, from the
    # compiler's own target: amd64, arm64, armhf, i386.
    execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
        OUTPUT_VARIABLE target_triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND dpkg-architecture -t ${target_triplet} -qDEB_HOST_ARCH
        OUTPUT_VARIABLE debian_architecture OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
        RESULT_VARIABLE asked)

    if(asked EQUAL 0 AND debian_architecture)
        set(CPACK_GENERATOR DEB)
    else()
        # Without dpkg-dev there is no .deb to make; cpack then says that
        # it has no generator.
        message(STATUS "dpkg-architecture is missing (dpkg-dev): no Debian package")
        set(CPACK_GENERATOR "")
    endif()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_architecture})
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_RELEASE ${THREAD_DEMO_DEBIAN_REVISION})
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${THREAD_DEMO_MAINTAINER}")
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # The dependencies are what dpkg-shlibdeps finds the program linked
    # against: the C library for the native build, nothing for a static one.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    set(CPACK_COMPONENTS_ALL program debian)
endif()

set(CPACK_PACKAGE_NAME thread-demo)
set(CPACK_PACKAGE_VENDOR "${THREAD_DEMO_AUTHORS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${THREAD_DEMO_SUMMARY}")
set(CPACK_PACKAGE_DESCRIPTION [=[
thread-demo asks how many worker threads to start, raises each to the
strongest priority the system allows (real-time where it may), binds each
to one logical processor in turn and reports each binding. Every worker
then keeps its processor fully busy until the program is stopped.

Use it to hold processors for polling work, or to see whether binding and
priority really take on a machine.]=])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# cpack installs through the build's preinstall target, which otherwise
# builds all first: every test suite, more than two minutes of a fresh
# build, for packages that hold none of them. So cpack packages what the
# build of the program made (scripts/package-all builds it first), and
# the install target no longer builds anything either.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_STRIP_FILES ON)
# Debian's permissions for directories whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
