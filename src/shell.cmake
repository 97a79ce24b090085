# The GTK/WebKitGTK shell: window, embedded settings page, command bridge, downloads.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QOR_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 javascriptcoregtk-4.1 libsoup-3.0)
find_package(Boost 1.81 REQUIRED COMPONENTS json)

# The settings page is compiled in; the window icon too when the packaging icon exists.
set(QOR_UI_FILES ui/index.html ui/app.js ui/style.css ui/favicon.svg)
set(QOR_UI_DEPENDS)
foreach(f IN LISTS QOR_UI_FILES)
    list(APPEND QOR_UI_DEPENDS ${PROJECT_SOURCE_DIR}/${f})
endforeach()
set(QOR_ICON "")
if(EXISTS ${PROJECT_SOURCE_DIR}/icons/32x32.png)
    set(QOR_ICON ${PROJECT_SOURCE_DIR}/icons/32x32.png)
    list(APPEND QOR_UI_DEPENDS ${QOR_ICON})
endif()
set(QOR_EMBEDDED_CPP ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets_data.cpp)
add_custom_command(
    OUTPUT ${QOR_EMBEDDED_CPP}
    COMMAND ${CMAKE_COMMAND} -DOUT=${QOR_EMBEDDED_CPP} -DROOT=${PROJECT_SOURCE_DIR}
            "-DFILES=${QOR_UI_FILES}" -DICON=${QOR_ICON}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/embed_assets.cmake
    DEPENDS ${QOR_UI_DEPENDS} ${CMAKE_CURRENT_SOURCE_DIR}/embed_assets.cmake
    COMMENT "Embedding the settings page"
    VERBATIM)

add_library(qor_app_lib STATIC
    run.cpp
    main_window.cpp
    downloads.cpp
    webkit_quirks.cpp
    bridge.cpp
    app_scheme.cpp
    embedded_assets.cpp
    ${QOR_EMBEDDED_CPP})
target_link_libraries(qor_app_lib PUBLIC qor_app_core PkgConfig::QOR_WEBKIT Boost::json OpenSSL::Crypto)
qor_warnings(qor_app_lib)

add_executable(qor-app main.cpp)
target_link_libraries(qor-app PRIVATE qor_app_lib)
qor_warnings(qor-app)
