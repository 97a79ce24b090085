# Warnings for the project's own targets only; Boost and system headers stay quiet.
function(qor_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()
