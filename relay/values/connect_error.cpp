/*
 * Builds the French sentence for a failed connection by wrapping text according to kind; a value
 * outside the three enumerators falls through to the bare text.
 */
#include "relay/values/connect_error.hpp"

namespace qor::relay {

std::string ConnectError::display() const {
    switch (kind) {
        case Kind::CertChanged:
            return "le certificat du serveur a changé (nouvelle empreinte : " + text + ")";
        case Kind::Unreachable:
            return "serveur injoignable : " + text;
        case Kind::TlsFailed:
            return "échec de la connexion sécurisée : " + text;
    }
    return text;
}

}  // namespace qor::relay
