# Desktop integration: the hicolor icons and the .desktop file whose MimeType
# line makes a "tessivane://" link start the program with the link as argument.
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/../icons/hicolor/${size}x${size}/apps/tessivane.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../packaging/tessivane.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
