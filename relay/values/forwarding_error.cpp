/*
 * Gives forwarding failures an error category of their own, so that they travel as ordinary boost
 * error codes. make_error_code pairs an enumerator's number with that category, whose message()
 * turns it back into text.
 */
#include "relay/values/forwarding_error.hpp"

namespace qor::relay {

namespace {

class ForwardingCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "qor.forwarding"; }
    std::string message(int value) const override {
        switch (static_cast<ForwardingErrc>(value)) {
            case ForwardingErrc::chunk_line_too_long:
                return "ligne de fragment trop longue";
            case ForwardingErrc::trailer_too_long:
                return "champs de fin de message trop longs";
            case ForwardingErrc::stale_answer:
                return "réponse antérieure à la requête";
        }
        // Reached for a number outside the enumeration, such as 0.
        return "erreur de transfert";
    }
};

}  // namespace

const boost::system::error_category& forwarding_category() {
    // A category without an id compares by address, so there must be one instance.
    static const ForwardingCategory category;
    return category;
}

boost::system::error_code make_error_code(ForwardingErrc e) {
    return {static_cast<int>(e), forwarding_category()};
}

}  // namespace qor::relay
