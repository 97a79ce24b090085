#pragma once
// Why a connection to the server failed, with its French text: what the commands tell the page
// and what the relay's 502 page shows.

#include <string>

namespace qor::relay {

struct ConnectError {
    enum class Kind { CertChanged, Unreachable, TlsFailed };
    Kind kind;
    std::string text;  // the presented fingerprint (CertChanged) or the reason

    // "le certificat du serveur a changé (nouvelle empreinte : {})", "serveur injoignable : {}",
    // "échec de la connexion sécurisée : {}".
    std::string display() const;
};

}  // namespace qor::relay
