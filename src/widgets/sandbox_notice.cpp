/*
 * Builds a notice from a fixed title and text, with the caller's reason last.
 */
#include "src/widgets/sandbox_notice.hpp"

#include "src/widgets/notice.hpp"

namespace qor::app {

GtkWidget* create_sandbox_notice(const std::string& reason) {
    return create_notice(SANDBOX_NOTICE_TITLE, {SANDBOX_NOTICE_TEXT, reason.c_str()});
}

}  // namespace qor::app
