# Publishes a target's headers under the prefix its users write ("relay/x.hpp" for relay/x.hpp)
# from a folder of the build tree that holds a link to that one source folder, so that linking a
# target never puts the whole source tree on its users' include path.
function(qor_public_headers target prefix)
    set(root ${PROJECT_BINARY_DIR}/include/${target})
    cmake_path(GET prefix PARENT_PATH parent)
    # A link that an earlier layout left where a folder of this prefix now goes is taken away (the
    # link only, never what it points to).
    set(part ${root})
    string(REPLACE "/" ";" components "${parent}")
    foreach(component IN LISTS components)
        string(APPEND part /${component})
        if(IS_SYMLINK ${part})
            file(REMOVE ${part})
        endif()
    endforeach()
    file(MAKE_DIRECTORY ${root}/${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${prefix} SYMBOLIC)
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
endfunction()
