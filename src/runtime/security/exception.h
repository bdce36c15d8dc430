// Exceptions of the cryptography, key and certificate services. All are IvraSecurityException or below it, apart from
// the insufficient-buffer exception, which carries the length that the caller must supply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/exception.h"

namespace ivra {

// Common base of the key, cipher, signature and certificate failures below, so one handler can
// take them together. IvraDataFormatException, IvraUnknownAlgorithmException and
// IvraInsufficientBufferException are not derived from it.
IVRA_DECLARE_EXCEPTION(IvraGeneralSecurityException, IvraSecurityException,
                       "ivra::security::IvraGeneralSecurityException");
IVRA_DECLARE_EXCEPTION(IvraNoSuchAlgorithmException, IvraGeneralSecurityException,
                       "ivra::security::IvraNoSuchAlgorithmException");
IVRA_DECLARE_EXCEPTION(IvraInvalidKeyException, IvraGeneralSecurityException,
                       "ivra::security::IvraInvalidKeyException");
IVRA_DECLARE_EXCEPTION(IvraInvalidKeySpecException, IvraGeneralSecurityException,
                       "ivra::security::IvraInvalidKeySpecException");
IVRA_DECLARE_EXCEPTION(IvraSignatureException, IvraGeneralSecurityException, "ivra::security::IvraSignatureException");
IVRA_DECLARE_EXCEPTION(IvraShortBufferException, IvraGeneralSecurityException,
                       "ivra::security::IvraShortBufferException");
IVRA_DECLARE_EXCEPTION(IvraIllegalBlockSizeException, IvraGeneralSecurityException,
                       "ivra::security::IvraIllegalBlockSizeException");
IVRA_DECLARE_EXCEPTION(IvraBadPaddingException, IvraGeneralSecurityException,
                       "ivra::security::IvraBadPaddingException");
// Sits under IvraBadPaddingException, so a handler for bad padding also receives a failed GCM tag.
// Code that tells the two apart has to catch this one first.
IVRA_DECLARE_EXCEPTION(IvraAEADBadTagException, IvraBadPaddingException, "ivra::security::IvraAEADBadTagException");
IVRA_DECLARE_EXCEPTION(IvraCertificateException, IvraGeneralSecurityException,
                       "ivra::security::cert::IvraCertificateException");
// This and the next one are certificate exceptions too, so a handler for IvraCertificateException
// placed before theirs would take them.
IVRA_DECLARE_EXCEPTION(IvraCertificateExpiredException, IvraCertificateException,
                       "ivra::security::cert::IvraCertificateExpiredException");
IVRA_DECLARE_EXCEPTION(IvraCertificateNotYetValidException, IvraCertificateException,
                       "ivra::security::cert::IvraCertificateNotYetValidException");
IVRA_DECLARE_EXCEPTION(IvraCRLException, IvraGeneralSecurityException, "ivra::security::cert::IvraCRLException");
// Derived from IvraException directly, so a handler for IvraGeneralSecurityException lets it pass.
IVRA_DECLARE_EXCEPTION(IvraDataFormatException, IvraException, "ivra::util::zip::IvraDataFormatException");
// Thrown by the hash lookups for a name outside their family. It is a sibling of
// IvraGeneralSecurityException, so handlers for that one or for IvraNoSuchAlgorithmException do
// not see it.
IVRA_DECLARE_EXCEPTION(IvraUnknownAlgorithmException, IvraSecurityException,
                       "ivra::security::IvraUnknownAlgorithmException");

// A buffer too small for a result; `needed` is the length that fits it. Also the answer to a size query.
class IvraInsufficientBufferException : public ExceptionOf<IvraInsufficientBufferException, IvraRuntimeException> {
  public:
    static constexpr std::string_view type = "ivra::_rt::IvraInsufficientBufferException";
    // The default for where is evaluated at the call, so it records the throwing line; it stays
    // last so that callers can omit it.
    IvraInsufficientBufferException(std::wstring owner, std::wstring message, std::size_t needed,
                                    std::source_location where = std::source_location::current())
        : ExceptionOf(std::move(owner), std::move(message), where), needed_(needed) {}
    // From IvraHashTransformation::digest this is the digest length in bytes, 32 for SHA-256,
    // whatever size the caller offered.
    std::size_t needed() const noexcept { return needed_; }

  private:
    std::size_t needed_ = 0;
};

// Why a certificate path failed; the numbers are stable, 11 is "no trust anchor".
enum class CertPathFailure : std::int32_t {
    // The values are written out because reason_code() passes them on as plain integers; a new
    // reason takes 15, not a place in the middle.
    unspecified = 0,
    expired = 1,
    not_yet_valid = 2,
    revoked = 3,
    undetermined_revocation_status = 4,
    invalid_signature = 5,
    algorithm_constrained = 6,
    name_chaining = 7,
    invalid_key_usage = 8,
    invalid_policy = 9,
    not_ca_cert = 10,
    no_trust_anchor = 11,
    path_too_long = 12,
    unrecognized_critical_extension = 13,
    invalid_name = 14,
};

// Branches off IvraGeneralSecurityException, not IvraCertificateException, so a handler for the
// latter does not catch it. The constructor has no default for reason or index, so a thrower with
// no certificate to point at passes -1 itself.
class IvraCertPathValidatorException
    : public ExceptionOf<IvraCertPathValidatorException, IvraGeneralSecurityException> {
  public:
    static constexpr std::string_view type = "ivra::security::cert::IvraCertPathValidatorException";
    IvraCertPathValidatorException(std::wstring owner, std::wstring message, CertPathFailure reason, int index,
                                   std::source_location where = std::source_location::current())
        : ExceptionOf(std::move(owner), std::move(message), where), reason_(reason), index_(index) {}
    CertPathFailure reason() const noexcept { return reason_; }
    std::int32_t reason_code() const noexcept { return static_cast<std::int32_t>(reason_); }
    // Position in the path of the certificate that failed (0 is the target), -1 when none.
    int index() const noexcept { return index_; }

  private:
    CertPathFailure reason_ = CertPathFailure::unspecified;
    int index_ = -1;
};

}  // namespace ivra
