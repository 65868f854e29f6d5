# Installation, as the Debian packaging (debian/) and a plain
#
#   cmake --install build --prefix /usr/local
#
# use it: the launcher in games/, the operators' tools in bin/, the desktop
# entry, icons, AppStream metainfo and manual pages under share/. The icon
# is cut from the splash picture at build time, so a replaced
# assets/splash.png brands the desktop too.

include(GNUInstallDirs)

# Debian puts games in /usr/games, beside /usr/bin.
set(BRIMVALE_INSTALL_GAMESDIR "games" CACHE STRING "Where the launcher is installed (relative to the prefix)")
# The emblem of the shipped picture; another logo names its own square here.
set(BRIMVALE_ICON_AREA "100x100+190+9"
    CACHE STRING "Area of assets/splash.png (WIDTHxHEIGHT+X+Y) the desktop icon is made from")
# Icons are only ever scaled down: the emblem is 100 pixels wide.
set(brimvale_icon_sizes 16 22 24 32 48 64 96)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS brimvale-launcher RUNTIME DESTINATION ${BRIMVALE_INSTALL_GAMESDIR})
foreach(program brimvale-publish brimvale-update)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/packaging/brimvale-launcher.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/org.brimvale.launcher.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brimvale-launcher)

# --- icons ------------------------------------------------------------------
find_program(BRIMVALE_CONVERT convert DOC "ImageMagick's convert (package imagemagick)")
set(brimvale_icon_files)
if(BRIMVALE_CONVERT)
  foreach(size ${brimvale_icon_sizes})
    set(icon ${CMAKE_BINARY_DIR}/packaging/icons/${size}x${size}/brimvale-launcher.png)
    add_custom_command(OUTPUT ${icon}
      COMMAND sh ${CMAKE_SOURCE_DIR}/packaging/make_icon.sh ${BRIMVALE_CONVERT}
              ${CMAKE_SOURCE_DIR}/assets/splash.png ${BRIMVALE_ICON_AREA} ${size} ${icon}
      DEPENDS ${CMAKE_SOURCE_DIR}/assets/splash.png ${CMAKE_SOURCE_DIR}/packaging/make_icon.sh
      COMMENT "Making the ${size}x${size} icon"
      VERBATIM)
    install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    list(APPEND brimvale_icon_files ${icon})
  endforeach()
  add_custom_target(brimvale_icons ALL DEPENDS ${brimvale_icon_files})
else()
  message(WARNING "ImageMagick's convert was not found: the desktop entry is installed without its icon "
                  "(apt-get install imagemagick, then configure again).")
endif()

# --- manual pages -------------------------------------------------------------
# Installed compressed, as Debian has them (gzip -9n keeps the bytes
# reproducible).
find_program(BRIMVALE_GZIP gzip)
set(brimvale_man_files)
foreach(page brimvale-launcher.6 brimvale-publish.1 brimvale-update.1)
  set(source ${CMAKE_SOURCE_DIR}/packaging/${page})
  string(REGEX REPLACE ".*\\." "" section ${page})
  if(BRIMVALE_GZIP)
    set(compressed ${CMAKE_BINARY_DIR}/packaging/man/${page}.gz)
    add_custom_command(OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -DGZIP=${BRIMVALE_GZIP} -DINPUT=${source} -DOUTPUT=${compressed}
              -P ${CMAKE_SOURCE_DIR}/packaging/compress.cmake
      DEPENDS ${source} ${CMAKE_SOURCE_DIR}/packaging/compress.cmake
      COMMENT "Compressing the manual page ${page}"
      VERBATIM)
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    list(APPEND brimvale_man_files ${compressed})
  else()
    install(FILES ${source} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()
if(brimvale_man_files)
  add_custom_target(brimvale_man_pages ALL DEPENDS ${brimvale_man_files})
endif()

# --- tests --------------------------------------------------------------------
# The Debian packages are built and checked by tests/packaging/debian_package_test.sh,
# which ./check runs on its own: it builds the tree once more, as Debian does.
if(BRIMVALE_TESTS)
  # What every build gets (cmake/hardening.cmake), checked on the programs.
  if(BRIMVALE_HARDENING)
    add_test(NAME hardened_programs
      COMMAND sh -c "command -v hardening-check >/dev/null || { echo 'SKIP: hardening-check (devscripts) is not installed'; exit 77; }; exec hardening-check --nocfprotection \"$@\"" hardening
              $<TARGET_FILE:brimvale-launcher> $<TARGET_FILE:brimvale-publish> $<TARGET_FILE:brimvale-update>)
    set_tests_properties(hardened_programs PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
  endif()
  add_test(NAME packaging_man_pages
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging/man_pages_test.sh ${CMAKE_SOURCE_DIR}/packaging)
  set_tests_properties(packaging_man_pages PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
endif()
