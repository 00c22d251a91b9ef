#pragma once
// Certificates made at test time: a fresh P-256 key and a self-signed certificate for it.

#include <string>

#include "link2/quic/quic.h"

namespace zelto::link2::testing {

// The leaf certificate (DER) with its PKCS#8 DER private key; `common_name` becomes the subject.
quic::CertifiedKey make_self_signed(const std::string& common_name);

// PEM forms for handing a certificate to command-line tools.
std::string certificate_pem(const quic::Bytes& der);
std::string private_key_pem(const quic::Bytes& pkcs8_der);

}  // namespace zelto::link2::testing
