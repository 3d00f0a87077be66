// Owning handles for the OpenSSL objects the library creates (private to the library).
#pragma once

#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

namespace qzfido2::detail {

/// Calls the OpenSSL free function `Free` on the handle.
template <auto Free>
struct OpensslFree {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

/// A unique_ptr that frees its OpenSSL object with `Free`.
template <class T, auto Free>
using OpensslPtr = std::unique_ptr<T, OpensslFree<Free>>;

using Pkey = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;             ///< a key
using PkeyCtx = OpensslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;  ///< a key operation
using MdCtx = OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;        ///< a digest/signature operation
using CipherCtx = OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;  ///< a cipher operation
using Kdf = OpensslPtr<EVP_KDF, EVP_KDF_free>;                      ///< a fetched KDF
using KdfCtx = OpensslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;           ///< a KDF operation
using Bn = OpensslPtr<BIGNUM, BN_free>;                             ///< a big number
using ParamBld = OpensslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;   ///< a parameter builder
using Params = OpensslPtr<OSSL_PARAM, OSSL_PARAM_free>;             ///< built parameters

}  // namespace qzfido2::detail
