# Warnings for the project's own targets only; Boost and system headers stay quiet. The test
# builds make them errors (QOR_WERROR), users' builds do not: a newer compiler's new warning must
# not keep anyone from building the program.
function(qor_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(QOR_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
