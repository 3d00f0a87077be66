// Owning pointers for OpenSSL objects: the one set the back end, the seed library and the
// simulated key use (qzfido2 keeps its own, as it never includes back-end code).
//
//   qorvan::PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));  // freed at scope end
//   qorvan::OpensslPtr<PBEPARAM, PBEPARAM_free> p(...);                    // any other type
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace qorvan {

/// Frees an OpenSSL object with its free function `Free` (a null pointer is never passed).
template <auto Free>
struct OpensslFree {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

/// An owned T, freed with `Free`.
template <class T, auto Free>
using OpensslPtr = std::unique_ptr<T, OpensslFree<Free>>;

using PKey = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;                   ///< a private or public key
using PKeyCtx = OpensslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;        ///< a key operation
using CipherCtx = OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;  ///< a cipher operation
using MdCtx = OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;              ///< a digest or signature
using Cert = OpensslPtr<X509, X509_free>;                           ///< an X.509 certificate
using Req = OpensslPtr<X509_REQ, X509_REQ_free>;                    ///< a PKCS#10 request
using X509Sig = OpensslPtr<X509_SIG, X509_SIG_free>;                ///< an encrypted PKCS#8 key
using P12 = OpensslPtr<PKCS12, PKCS12_free>;                        ///< a PKCS#12 file
using Bio = OpensslPtr<BIO, BIO_free>;                              ///< a BIO
using Bn = OpensslPtr<BIGNUM, BN_free>;                             ///< a public number
using SecretBn = OpensslPtr<BIGNUM, BN_clear_free>;                 ///< a secret number, wiped
using BnCtx = OpensslPtr<BN_CTX, BN_CTX_free>;                      ///< big-number scratch
using EcGroup = OpensslPtr<EC_GROUP, EC_GROUP_free>;                ///< an elliptic curve
using EcPoint = OpensslPtr<EC_POINT, EC_POINT_free>;                ///< a curve point
using ParamBld = OpensslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;   ///< a parameter builder
using Params = OpensslPtr<OSSL_PARAM, OSSL_PARAM_free>;             ///< built parameters
using DecoderCtx = OpensslPtr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;  ///< a key decoder

}  // namespace qorvan
