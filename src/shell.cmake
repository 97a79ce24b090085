# The GTK/WebKitGTK shell: window, embedded settings page, command bridge, downloads.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QOR_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 javascriptcoregtk-4.1 libsoup-3.0)
find_package(Boost 1.81 REQUIRED COMPONENTS json)

# The settings page and the window icon, compiled in as a GResource; the generated C file is built
# on its own, without our warnings.
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
set(QOR_RESOURCE_XML ${PROJECT_SOURCE_DIR}/qor-app.gresource.xml)
set(QOR_RESOURCE_C ${CMAKE_CURRENT_BINARY_DIR}/qor-app-resources.c)
set(QOR_RESOURCE_H ${CMAKE_CURRENT_BINARY_DIR}/qor-app-resources.h)
set(QOR_RESOURCE_ARGS --sourcedir=${PROJECT_SOURCE_DIR} --c-name=qor_app --internal)
# The files it holds, read from the list itself; a change to the list reconfigures.
execute_process(
    COMMAND ${GLIB_COMPILE_RESOURCES} ${QOR_RESOURCE_ARGS} --generate-dependencies ${QOR_RESOURCE_XML}
    OUTPUT_VARIABLE QOR_RESOURCE_FILES
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" QOR_RESOURCE_FILES "${QOR_RESOURCE_FILES}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QOR_RESOURCE_XML})
foreach(kind source header)
    if(kind STREQUAL source)
        set(out ${QOR_RESOURCE_C})
    else()
        set(out ${QOR_RESOURCE_H})
    endif()
    add_custom_command(
        OUTPUT ${out}
        COMMAND ${GLIB_COMPILE_RESOURCES} ${QOR_RESOURCE_ARGS} --generate-${kind} --target=${out}
                ${QOR_RESOURCE_XML}
        DEPENDS ${QOR_RESOURCE_XML} ${QOR_RESOURCE_FILES}
        COMMENT "Compiling the settings page's resource (${kind})"
        VERBATIM)
endforeach()
add_library(qor_app_resources OBJECT ${QOR_RESOURCE_C})
target_link_libraries(qor_app_resources PRIVATE PkgConfig::QOR_WEBKIT)

add_library(qor_app_lib STATIC
    run.cpp
    main_window.cpp
    downloads.cpp
    webkit_quirks.cpp
    bridge.cpp
    app_scheme.cpp
    embedded_assets.cpp
    ${QOR_RESOURCE_H})
target_include_directories(qor_app_lib PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(qor_app_lib
    PUBLIC qor_app_core PkgConfig::QOR_WEBKIT Boost::json
    PRIVATE qor_app_resources OpenSSL::Crypto)
qor_warnings(qor_app_lib)

add_executable(qor-app main.cpp)
target_link_libraries(qor-app PRIVATE qor_app_lib)
qor_warnings(qor-app)
