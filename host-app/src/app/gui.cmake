# The window's look that needs no application state: palette and theme, fonts, widgets and
# text helpers, the QR code. Included by this folder's CMakeLists.txt.
pkg_check_modules(PW_GUI_IMGUI REQUIRED IMPORTED_TARGET imgui glfw3 gl)
pkg_check_modules(PW_GUI_LIBS REQUIRED IMPORTED_TARGET fontconfig libqrencode)
set(PARLOWIND_GUI_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/theme.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fonts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/widgets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qr_code.cpp)
add_library(parlowind_gui_core STATIC ${PARLOWIND_GUI_CORE_SOURCES})
target_include_directories(parlowind_gui_core PUBLIC ${PROJECT_SOURCE_DIR}/host-app/src)
target_link_libraries(parlowind_gui_core PUBLIC PkgConfig::PW_GUI_IMGUI fmt::fmt PRIVATE PkgConfig::PW_GUI_LIBS)
